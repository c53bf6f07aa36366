#pragma once

// Internals of the network queue, shared by NetQueue.cpp and the queue's tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "velmora/net/NetBindings.h"
#include "velmora/net/NetQueue.h"
#include "velmora/net/NetRequest.h"

namespace velmora::net {

class NetQueuePrivate;

// A request header list as libcurl takes it, with what it was built from. Shared by the
// transfers whose requests send the same headers.
struct NetHeaderList {
    explicit NetHeaderList(void (*free)(curl_slist*)) : free_all(free) {}
    ~NetHeaderList();
    NetHeaderList(const NetHeaderList&) = delete;
    NetHeaderList& operator=(const NetHeaderList&) = delete;

    void (*const free_all)(curl_slist*);
    curl_slist* list = nullptr;
    std::map<std::string, std::string> headers;
    bool uploads = false;
    bool complete = true;  // false: a line could not be added
};

// The queue's record for one submitted request, kept across retries.
struct NetAction {
    std::shared_ptr<NetRequest> request;
    // The queue that runs it (null for an action no queue runs: the callbacks then call its
    // handler without asking a queue).
    NetQueuePrivate* queue = nullptr;
    std::uint32_t upload_offset = 0;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* transfer = nullptr;
    std::shared_ptr<NetHeaderList> header_list;
    // Set when a handler operation threw during the current attempt, with the error text that
    // names the exception. The attempt then ends as FAILED and the handler is not called again.
    bool handler_threw = false;
    std::string handler_error;
    // Position in the worker's list of running actions while the transfer runs.
    std::size_t running_index = 0;
    // The queue's table of libcurl entry points, for callbacks that query the transfer.
    const NetBindings* bindings = nullptr;
    // Set when the queue refused the server's certificate in the current attempt: why. The
    // attempt then ends as FAILED with this text.
    std::string trust_error;

    // Before every attempt: offset 0, transfer released, then its header list; no refusal.
    void reset(const NetBindings& curl);
};

// The text a handler exception leaves in `response.error`; `what` names the exception.
std::string handler_exception_text(const char* what);
// Limit of the connect phase: the queue's limit, or the request's time limit when that is
// shorter; 0 when neither sets one.
long connect_limit_ms(std::int32_t queue_limit_ms, std::int32_t request_limit_ms);
// True when `url` names the https scheme (in any letter case, as libcurl reads it).
bool starts_secure(const std::string& url);
// The host name of `url` as libcurl reads it (its URL parser, through `curl`), without the
// brackets of an IPv6 address; empty when it cannot be read.
std::string url_host(const NetBindings& curl, const char* url);

// How an ended transfer is recorded and logged.
enum class NetOutcomeStatement { NONE, TIMED_OUT, ABORTED, HANDLER_WRITE, OTHER_ERROR, HANDLER_EXCEPTION };

struct NetClassification {
    NetResult result;
    NetOutcomeStatement statement;
};

NetClassification classify_transfer(CURLcode code, long status, std::string_view error_text);

// Pinning text for CURLOPT_PINNEDPUBLICKEY: "sha256//K1;sha256//K2".
std::string pinning_text(const std::vector<std::string>& keys);
// Cookie lines for CURLOPT_COOKIELIST, one per cookie in map order: host, "TRUE", "/", "FALSE",
// "0", name and value, separated by tabs. libcurl takes one cookie per CURLOPT_COOKIELIST call
// (a text of several lines would only add the first), so each line is set on its own.
std::vector<std::string> cookie_lines(const NetRequest& request);

// Why the request must not be sent, or empty when it may be: a header name that is not an
// HTTP token, a header value or the User-Agent (`user_agent`, the one the transfer would send)
// holding CR, LF or NUL, a cookie name that is not a token, a cookie value holding ';', a tab,
// CR, LF or NUL. Header entries with an empty name or value are not sent and so not judged.
// The text names the header or cookie (unprintable bytes escaped).
std::string refusal_text(const NetRequest& request, const std::string& user_agent);

// libcurl callbacks; the user pointer is the NetAction.
size_t write_callback(char* buffer, size_t size, size_t count, void* action);
size_t read_callback(char* buffer, size_t size, size_t count, void* action);
size_t header_callback(char* buffer, size_t size, size_t count, void* action);
int xferinfo_callback(void* action, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                      curl_off_t uploaded);
int seek_callback(void* action, curl_off_t offset, int origin);
#if defined(_WIN32)
// Before each request of the transfer (each redirect hop too) is sent, on a connection that is
// up: a request to an https address goes on only when the queue trusts the server's
// certificate for the address's host (Schannel; see NetServerTrust.h).
int prereq_callback(void* action, char* primary_ip, char* local_ip, int primary_port, int local_port);
#endif

// How long destruction waits, once the grace has passed, for the worker to end what it holds
// before it gives up on the worker.
constexpr std::chrono::milliseconds abandon_limit{500};

// What a worker that destruction gave up on shares with the process: whether it is inside a
// handler call. Kept alive by the worker and by the process-wide list of such workers.
struct GivenUpWorker {
    std::atomic<bool> in_handler{false};
    bool parked = false;  // under the list's lock
};

// Waits until every worker that destruction gave up on has ended (for tests); false when
// `limit` passed first.
bool wait_for_given_up_workers(std::chrono::milliseconds limit);

class NetQueuePrivate : public std::enable_shared_from_this<NetQueuePrivate> {
public:
    explicit NetQueuePrivate(NetQueueSettings settings);
    ~NetQueuePrivate();

    // Brackets every call into a handler on the worker. `enter_handler` is false once the
    // queue has given up on its worker: the handler is then not called. `leave_handler` does
    // not return when the process is exiting and the queue has given up on its worker.
    bool enter_handler();
    void leave_handler();
    bool given_up_on() const { return given_up.load(std::memory_order_acquire); }

    void enqueue(std::unique_ptr<NetAction> action);
    // Asks the worker to stop, wakes it and waits until it has finished the work in hand.
    // From the start of this call on, submissions end at once as FAILED. Idempotent.
    void shutdown();

    // Configures a new transfer for the action; null when none can be created or when the
    // library refuses the request's key pinning. Runs on the worker under the lock.
    CURL* setup_transfer(NetAction& action) const;

    std::mutex mutex;
    std::thread worker;
    std::int32_t worker_active = 0;
    std::int32_t stop_requested = 0;
    std::deque<std::unique_ptr<NetAction>> pending;  // pushed at the front, taken from the back
    std::condition_variable wakeup;
    const std::int32_t max_parallel;
    const std::string default_user_agent;
    const std::string ca_bundle;
    const std::int32_t connect_timeout_ms;
    const std::int32_t shutdown_grace_ms;
    const NetBindings curl;

    // Set by the destructor; from then on submissions end at once as FAILED.
    bool closing = false;
    // The worker's multi handle while it exists, so that `enqueue` can wake curl_multi_poll.
    CURLM* multi = nullptr;
    // The worker is about to wait in curl_multi_poll with room for another transfer, so a
    // submission should wake it.
    bool poll_wakeable = false;
    // Submissions refused while the worker itself held the lock; it finishes them after
    // releasing it.
    std::vector<std::unique_ptr<NetAction>> rejected;
    // Signalled when the worker has cleared `worker_active`.
    std::condition_variable stopped;
    // Set by the destructor when the grace has passed: the worker ends everything in hand.
    std::atomic<bool> abandon{false};
    // The actions whose transfers are in the multi handle; the worker's own.
    std::vector<std::unique_ptr<NetAction>> running_actions;
    // Set by the destructor when the worker has not ended within the grace and the abandon
    // limit: the worker is detached and ends what it holds without handler calls or statements
    // as soon as it can. It keeps this object alive through `keep_alive` (under the lock).
    std::atomic<bool> given_up{false};
    std::shared_ptr<NetQueuePrivate> keep_alive;
    const std::shared_ptr<GivenUpWorker> worker_state = std::make_shared<GivenUpWorker>();
    // The header list of the last transfer set up, for the next one with the same headers; the
    // worker's own.
    mutable std::shared_ptr<NetHeaderList> last_header_list;
    // Handles of ended transfers, reset, for the next transfers (at most max_parallel; only
    // with the table's easy_reset); the worker's own.
    mutable std::vector<CURL*> spare_transfers;

    // One message of curl_multi_info_read, on the worker without the lock (apart from the
    // RETRY branch).
    void handle_message(CURLM* multi_handle, CURLMsg* message);
    // Records, logs and finalizes the ended attempt of a running action. `abandoned`: ended by
    // the queue's destruction, so a RETRY verdict is not followed.
    void finish_transfer(CURLM* multi_handle, NetAction* action, CURLcode code, bool abandoned);

private:
    using ActionList = std::vector<std::unique_ptr<NetAction>>;

    // Steps of setup_transfer, in the order the options are set.
    void set_base_options(CURL* transfer, NetAction& action) const;
    // False when the library refuses the request's pinned keys (logged, error text set).
    bool set_pinned_keys(CURL* transfer, NetAction& action) const;
    void set_cookies_and_limits(CURL* transfer, const NetRequest& request) const;
    void set_headers(CURL* transfer, NetAction& action) const;
    std::shared_ptr<NetHeaderList> build_header_list(const std::map<std::string, std::string>& headers,
                                                     bool upload) const;
    void set_method_and_body(CURL* transfer, NetAction& action) const;
    // False when the server's certificate could not be put under the queue's check.
    bool set_tls_options(CURL* transfer, NetAction& action) const;

    void thread_fn();
    // The worker thread's body around thread_fn: releases `keep_alive` last.
    static void run_worker(NetQueuePrivate* queue);
    // Detaches the worker (with the lock held); false when this object is not shared, so
    // nothing could keep it alive.
    bool give_up_on_worker();
    // The worker's way out once given up on: every action in hand ends (running ones ABORTED,
    // waiting ones FAILED), completions fulfilled, no handler call, no statement.
    void end_quietly(CURLM* multi_handle);
    // Steps of one pass of the worker, in order. `running` and `expected` count transfers in
    // the multi handle; `left_wakeable` is whether this thread's last write to `poll_wakeable`
    // set it.
    void start_next(CURLM* multi_handle, int running, int& expected, std::unique_lock<std::mutex>& lock);
    void perform_transfers(CURLM* multi_handle, int& running);
    bool should_poll(int running, int expected, bool& left_wakeable, std::unique_lock<std::mutex>& lock);
    void read_messages(CURLM* multi_handle);
    // Nothing running: returns false (with the lock held) when the worker should stop, else
    // true once there is work again.
    bool wait_while_idle(bool& left_wakeable, std::unique_lock<std::mutex>& lock);
    // After the last pass, entered with the lock held.
    void stop_worker(CURLM* multi_handle, std::unique_lock<std::mutex>& lock);

    // Starts the action's transfer and moves the action into the running list; when it could
    // not be started the action stays in `action` and the caller finishes it after releasing
    // the lock.
    bool start_action(CURLM* multi_handle, std::unique_ptr<NetAction>& action);
    // Ends a request that never got a running transfer: FAILED, status 0, completion fulfilled.
    void finish_unstarted(std::unique_ptr<NetAction> action, const char* error_text);
    void finish_rejected(ActionList& actions);
    // Takes every waiting and refused action out and ends each as never started.
    void finish_waiting();
    void destroy_action(std::unique_ptr<NetAction> action);
    // Keeps the handle of an ended transfer (out of the multi handle) for a later one, or
    // cleans it up.
    void release_transfer(CURL* transfer);
    void clean_up_spare_transfers();
    void add_running(std::unique_ptr<NetAction> action);
    // Takes the action out of the running list; null when it is not there.
    std::unique_ptr<NetAction> remove_running(NetAction* action);

    // Steps of finish_transfer.
    void log_primary_ip(CURL* transfer, const NetRequest& request, CURLcode code);
    // What the ended attempt's response.error says: empty for success, never empty otherwise.
    std::string attempt_error_text(CURLcode code, const NetAction& action) const;
    static void log_outcome(NetOutcomeStatement statement, const NetRequest& request, const std::string& error_text,
                            CURLcode code);
    // Puts an action whose handler asked for a retry back into the queue.
    void requeue(CURLM* multi_handle, std::unique_ptr<NetAction> action);
    // The grace has passed: waiting actions end as FAILED, running ones as ABORTED.
    void abandon_all(CURLM* multi_handle);
    // The handler's finalize; when it throws, the request is marked FAILED with the exception's
    // text and no verdict is returned.
    NetFinalize call_finalize(NetHandler& handler, NetRequest& request, NetAction& action);
};

}  // namespace velmora::net
