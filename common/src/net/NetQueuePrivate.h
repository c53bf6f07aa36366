#pragma once

// Internals of the network queue, shared by NetQueue.cpp and the queue's tests.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "net/NetBindings.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"

namespace velmora::net {

// The queue's record for one submitted request, kept across retries.
struct NetAction {
    std::shared_ptr<NetRequest> request;
    std::uint32_t upload_offset = 0;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* transfer = nullptr;
    curl_slist* header_list = nullptr;
    // Set when a handler operation threw during the current attempt, with the error text that
    // names the exception. The attempt then ends as FAILED and the handler is not called again.
    bool handler_threw = false;
    std::string handler_error;
    // Position in the worker's list of running actions while the transfer runs.
    std::size_t running_index = 0;

    // Before every attempt: offset 0, transfer released, header list freed.
    void reset(const NetBindings& curl);
};

// The text a handler exception leaves in `response.error`; `what` names the exception.
std::string handler_exception_text(const char* what);
// Limit of the connect phase: the queue's limit, or the request's time limit when that is
// shorter; 0 when neither sets one.
long connect_limit_ms(std::int32_t queue_limit_ms, std::int32_t request_limit_ms);
// True when `url` names the https scheme (in any letter case, as libcurl reads it).
bool starts_secure(const std::string& url);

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

// libcurl callbacks; the user pointer is the NetAction.
size_t write_callback(char* buffer, size_t size, size_t count, void* action);
size_t read_callback(char* buffer, size_t size, size_t count, void* action);
size_t header_callback(char* buffer, size_t size, size_t count, void* action);
int xferinfo_callback(void* action, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                      curl_off_t uploaded);
int seek_callback(void* action, curl_off_t offset, int origin);

class NetQueuePrivate {
public:
    explicit NetQueuePrivate(NetQueueSettings settings);
    ~NetQueuePrivate();

    void enqueue(NetAction* action);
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
    std::deque<NetAction*> pending;  // pushed at the front, taken from the back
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
    std::vector<NetAction*> rejected;
    // Signalled when the worker has cleared `worker_active`.
    std::condition_variable stopped;
    // Set by the destructor when the grace has passed: the worker ends everything in hand.
    std::atomic<bool> abandon{false};
    // The actions whose transfers are in the multi handle; the worker's own.
    std::vector<NetAction*> running_actions;

    // One message of curl_multi_info_read, on the worker without the lock (apart from the
    // RETRY branch).
    void handle_message(CURLM* multi_handle, CURLMsg* message);
    // Records, logs and finalizes the ended attempt of a running action. `abandoned`: ended by
    // the queue's destruction, so a RETRY verdict is not followed.
    void finish_transfer(CURLM* multi_handle, NetAction* action, CURLcode code, bool abandoned);

private:
    void thread_fn();
    // Returns false when the action could not be started; the caller finishes it after
    // releasing the lock.
    bool start_action(CURLM* multi_handle, NetAction* action);
    // Ends a request that never got a running transfer: FAILED, status 0, completion fulfilled.
    void finish_unstarted(NetAction* action, const char* error_text);
    void finish_rejected(std::vector<NetAction*>& actions);
    // Takes every waiting and refused action out and ends each as never started.
    void finish_waiting();
    void destroy_action(NetAction* action);
    void add_running(NetAction* action);
    void remove_running(NetAction* action);
    // The grace has passed: waiting actions end as FAILED, running ones as ABORTED.
    void abandon_all(CURLM* multi_handle);
    // The handler's finalize; when it throws, the request is marked FAILED with the exception's
    // text and no verdict is returned.
    NetFinalize call_finalize(NetHandler& handler, NetRequest& request, NetAction& action);
};

}  // namespace velmora::net
