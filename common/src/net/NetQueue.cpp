#include "velmora/net/NetQueue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <new>
#include <string_view>
#include <utility>

#include "velmora/logging/Log.h"
#include "internal/NetQueuePrivate.h"
#if defined(_WIN32)
#include "internal/NetServerTrust.h"
#endif

// <windows.h>, which libcurl's header brings in on Windows, defines DELETE as a macro.
#undef DELETE

// libcurl 7.85 deprecated CURLOPT_PROTOCOLS and CURLOPT_REDIR_PROTOCOLS in favour of their
// text forms; the queue keeps the numeric forms, which every libcurl it meets understands.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace velmora::net {
namespace {

// The queue whose lock the current thread holds as its worker, so that a submission made on
// the worker while it holds the lock (a log statement that reports an error event, for
// example) goes straight into the queue instead of waiting for a lock it already holds.
thread_local const NetQueuePrivate* lock_holder = nullptr;

class HeldLock {
public:
    explicit HeldLock(const NetQueuePrivate* queue) : previous_(lock_holder) { lock_holder = queue; }
    ~HeldLock() { lock_holder = previous_; }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    const NetQueuePrivate* previous_;
};

// Hook for naming the worker thread; the queue gives its thread no name.
void name_thread(const char*) {}

NetAction* action_of(void* user) { return static_cast<NetAction*>(user); }

bool uploads(NetMethod method) { return method == NetMethod::POST || method == NetMethod::PUT; }

// `text` starts with `prefix` (lower case ASCII) in any letter case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::string error_text_of(const NetAction& action) {
    return std::string(action.error_buffer, strnlen(action.error_buffer, sizeof action.error_buffer));
}

void set_error_text(NetAction& action, const char* text) {
    std::snprintf(action.error_buffer, sizeof action.error_buffer, "%s", text);
}

void fulfil(NetRequest& request) {
    try {
        request.completion.set_value();
    } catch (const std::future_error&) {
        // A request submitted twice: its completion is already fulfilled.
    }
}

constexpr const char* shutting_down_text = "NetQueue is shutting down";
constexpr const char* abandoned_text = "NetQueue: the queue was destroyed before the transfer ended";
constexpr long max_redirects = 10;

// Notes in the action that its handler threw the exception being handled, with the text that
// names it. Never throws: building the text may itself run out of memory.
void note_handler_exception(NetAction& action) {
    action.handler_threw = true;
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            action.handler_error = handler_exception_text(e.what());
        } catch (...) {
            action.handler_error = handler_exception_text(nullptr);
        }
    } catch (...) {
        action.handler_error.clear();  // handler_error_of() falls back to a fixed text
    }
}

const std::string& handler_error_of(const NetAction& action) {
    static const std::string fallback = handler_exception_text(nullptr);
    return action.handler_error.empty() ? fallback : action.handler_error;
}

// One call into a handler, announced to the queue that runs it (see enter_handler).
class HandlerCall {
public:
    explicit HandlerCall(NetQueuePrivate* queue)
        : queue_(queue), entered_(queue == nullptr || queue->enter_handler()) {}
    ~HandlerCall() {
        if (queue_ != nullptr && entered_) {
            queue_->leave_handler();
        }
    }
    HandlerCall(const HandlerCall&) = delete;
    HandlerCall& operator=(const HandlerCall&) = delete;
    // False once the queue has given up on its worker: the handler must not be called.
    bool entered() const { return entered_; }

private:
    NetQueuePrivate* const queue_;
    const bool entered_;
};

// Runs a handler operation for the action's current attempt. When it throws, the exception's
// text is kept in the action (the first one only) and `failed` is returned; when the queue
// has given up on its worker, the handler is not called and `skipped` is returned.
template <typename Operation, typename Result>
Result guarded(NetAction& action, Result failed, Result skipped, Operation&& operation) {
    if (action.handler_threw) {
        return failed;  // this handler has thrown in this attempt: it is not called again
    }
    HandlerCall call(action.queue);
    if (!call.entered()) {
        return skipped;
    }
    try {
        return operation();
    } catch (...) {
        note_handler_exception(action);
        return failed;
    }
}

// The workers that destruction gave up on, for the process's exit: a worker whose handler
// call returns while the process exits must not run on into objects that exit is destroying
// (the log system, libcurl's and the TLS library's global state), so it stops there for good.
// Never destroyed, for the same reason.
struct GivenUpWorkers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<GivenUpWorker>> workers;
    bool exiting = false;
};

GivenUpWorkers& given_up_workers() {
    static GivenUpWorkers* const list = new GivenUpWorkers;
    return *list;
}

// At exit: waits (boundedly) for given-up workers that are running the queue's own code, which
// ends soon; one inside a handler call is left there and stops when the call returns.
void settle_given_up_workers_at_exit() {
    GivenUpWorkers& list = given_up_workers();
    std::unique_lock<std::mutex> lock(list.mutex);
    list.exiting = true;
    list.changed.wait_for(lock, std::chrono::seconds(2), [&] {
        return std::all_of(list.workers.begin(), list.workers.end(), [](const std::shared_ptr<GivenUpWorker>& worker) {
            return worker->parked || worker->in_handler.load();
        });
    });
}

[[noreturn]] void park_forever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
constexpr const char* no_transfer_text = "NetQueue: no transfer could be created";
constexpr const char* not_added_text = "NetQueue: the transfer could not be started";
constexpr const char* pinning_refused_text = "NetQueue: public key pinning is not available";
constexpr const char* trust_check_refused_text = "NetQueue: the server's certificate cannot be checked";

}  // namespace

// ---- NetAction ------------------------------------------------------------------------------

void NetAction::reset(const NetBindings& curl) {
    upload_offset = 0;
    error_buffer[0] = '\0';
    handler_threw = false;
    handler_error.clear();
    trust_error.clear();
    if (transfer != nullptr) {
        curl.easy_cleanup(transfer);
        transfer = nullptr;
    }
    header_list.reset();
}

// ---- Classification and texts ---------------------------------------------------------------

NetClassification classify_transfer(CURLcode code, long status, std::string_view error_text) {
    switch (code) {
    case CURLE_OK:
        return {status < 400 ? NetResult::SUCCESS : NetResult::FAILED, NetOutcomeStatement::NONE};
    case CURLE_OPERATION_TIMEDOUT:
        return {NetResult::TIMED_OUT, NetOutcomeStatement::TIMED_OUT};
    case CURLE_COULDNT_CONNECT:
        // The operating system gave up the connection attempt.
        if (error_text.find("Connection timed out") != std::string_view::npos) {
            return {NetResult::TIMED_OUT, NetOutcomeStatement::TIMED_OUT};
        }
        return {NetResult::FAILED, NetOutcomeStatement::OTHER_ERROR};
    case CURLE_ABORTED_BY_CALLBACK:
        return {NetResult::ABORTED, NetOutcomeStatement::ABORTED};
    case CURLE_WRITE_ERROR:
        return {NetResult::FAILED, NetOutcomeStatement::HANDLER_WRITE};
    default:
        return {NetResult::FAILED, NetOutcomeStatement::OTHER_ERROR};
    }
}

std::string handler_exception_text(const char* what) {
    std::string text = "NetQueue: the handler threw ";
    if (what == nullptr) {
        text += "an exception of unknown type";
    } else {
        text += "an exception: ";
        text += what;
    }
    return text;
}

long connect_limit_ms(std::int32_t queue_limit_ms, std::int32_t request_limit_ms) {
    const long queue_limit = queue_limit_ms > 0 ? queue_limit_ms : 0;
    if (request_limit_ms > 0 && (queue_limit == 0 || request_limit_ms < queue_limit)) {
        return request_limit_ms;
    }
    return queue_limit;
}

bool starts_secure(const std::string& url) { return starts_with_ignoring_case(url, "https:"); }

std::string url_host(const NetBindings& curl, const char* url) {
    if (url == nullptr || curl.url == nullptr || curl.url_cleanup == nullptr || curl.url_set == nullptr ||
        curl.url_get == nullptr || curl.free == nullptr) {
        return {};
    }
    CURLU* parsed = curl.url();
    if (parsed == nullptr) {
        return {};
    }
    std::string host;
    char* text = nullptr;
    if (curl.url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl.url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK && text != nullptr) {
        try {
            host = text;
        } catch (const std::bad_alloc&) {
            host.clear();
        }
    }
    if (text != nullptr) {
        curl.free(text);
    }
    curl.url_cleanup(parsed);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

std::string pinning_text(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) {
        if (!text.empty()) {
            text += ';';
        }
        text += "sha256//";
        text += key;
    }
    return text;
}

std::vector<std::string> cookie_lines(const NetRequest& request) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.cookies) {
        std::string text = request.host;
        text += "\tTRUE\t/\tFALSE\t0\t";
        text += name;
        text += '\t';
        text += value;
        lines.push_back(std::move(text));
    }
    return lines;
}

namespace {

// RFC 9110 tchar.
bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// CR, LF and NUL end a header line (or the text libcurl copies it from) early: whatever
// follows would be sent as lines of the caller's choosing.
bool holds_line_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A cookie value ends at ';' on the wire, and at a tab in the cookie line handed to libcurl.
bool holds_cookie_break(std::string_view text) {
    return text.find_first_of(std::string_view(";\t\r\n\0", 5)) != std::string_view::npos;
}

// The text between double quotes, readable in a log line whatever it holds, and short.
std::string shown_quoted(std::string_view text) {
    constexpr std::size_t shown = 64;  // characters of the quoted text, escapes included
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    for (; i < text.size() && out.size() <= shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (i < text.size()) {
        out += "...";
    }
    out += '"';
    return out;
}

}  // namespace

std::string refusal_text(const NetRequest& request, const std::string& user_agent) {
    const std::string nothing_sent = "; nothing was sent";
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || value.empty()) {
            continue;  // not sent
        }
        if (!is_token(name)) {
            return "NetQueue: the request header name " + shown_quoted(name) + " is not an HTTP token" + nothing_sent;
        }
        if (holds_line_break(value)) {
            return "NetQueue: the value of the request header " + shown_quoted(name) + " holds CR, LF or NUL" +
                   nothing_sent;
        }
    }
    if (holds_line_break(user_agent)) {
        return "NetQueue: the value of the request header \"User-Agent\" holds CR, LF or NUL" + nothing_sent;
    }
    for (const auto& [name, value] : request.cookies) {
        if (!is_token(name)) {
            return "NetQueue: the cookie name " + shown_quoted(name) + " is not an HTTP token" + nothing_sent;
        }
        if (holds_cookie_break(value)) {
            return "NetQueue: the value of the cookie " + shown_quoted(name) + " holds ';', a tab, CR, LF or NUL" +
                   nothing_sent;
        }
    }
    return {};
}

// ---- Callbacks ------------------------------------------------------------------------------

size_t write_callback(char* buffer, size_t size, size_t count, void* user) {
    NetAction* action = action_of(user);
    if (action == nullptr) {
        return 0;
    }
    const size_t n = size * count;
    std::shared_ptr<NetHandler> handler = action->request->handler;
    if (!handler) {
        return n;
    }
    const std::int32_t answer =
        guarded(*action, std::int32_t{1}, std::int32_t{0}, [&] { return handler->write(*action->request, buffer, n); });
    return answer == 0 ? n : 0;
}

size_t read_callback(char* buffer, size_t, size_t count, void* user) {
    NetAction* action = action_of(user);
    if (action == nullptr) {
        return CURL_READFUNC_ABORT;
    }
    const std::string& body = action->request->body;
    const size_t offset = action->upload_offset;
    const size_t left = offset < body.size() ? body.size() - offset : 0;
    const size_t n = count < left ? count : left;
    if (n > 0) {
        std::memcpy(buffer, body.data() + offset, n);
        action->upload_offset += static_cast<std::uint32_t>(n);
    }
    return n;
}

size_t header_callback(char* buffer, size_t size, size_t count, void* user) {
    NetAction* action = action_of(user);
    if (buffer == nullptr || action == nullptr) {
        return 0;
    }
    const size_t n = size * count;
    const std::string_view line(buffer, n);
    std::map<std::string, std::string>& headers = action->request->response.headers;
    // A status line starts the headers of another answer (after a redirect, a "100 Continue"
    // or a proxy's CONNECT answer): only the last answer's headers describe the response.
    if (starts_with_ignoring_case(line, "http/")) {
        headers.clear();
        return n;
    }
    // A field is a name, a colon and the value; the blank after the colon is optional white
    // space, so "Name:value" is as much a field as "Name: value".
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        try {
            headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
        } catch (const std::bad_alloc&) {
            return 0;  // no exception may cross libcurl; the transfer ends with a write error
        }
    }
    return n;
}

int xferinfo_callback(void* user, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                      curl_off_t uploaded) {
    NetAction* action = action_of(user);
    if (action == nullptr) {
        return 0;
    }
    NetRequest& request = *action->request;
    if (request.abort_requested.load() == 1) {
        return 1;
    }
    std::shared_ptr<NetHandler> handler = request.handler;
    if (handler) {
        return guarded(*action, 1, 0, [&] {
            handler->progress(request, static_cast<std::int64_t>(downloaded) + static_cast<std::int64_t>(uploaded),
                              static_cast<std::int64_t>(download_total) + static_cast<std::int64_t>(upload_total));
            return 0;
        });
    }
    return 0;
}

int seek_callback(void* user, curl_off_t offset, int origin) {
    NetAction* action = action_of(user);
    if (action == nullptr) {
        return CURL_SEEKFUNC_FAIL;
    }
    const std::int64_t size = static_cast<std::int64_t>(action->request->body.size());
    std::int64_t base = 0;
    switch (origin) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = action->upload_offset;
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        VELMORA_LOG_BREADCRUMB(Error, network, "default")
            << "NetQueue: CURL seek callback got invalid origin value: " << origin;
        VELMORA_LOG_ERROR_ONLY(Error) << "NetQueue: CURL seek callback got invalid origin value.";
        return CURL_SEEKFUNC_FAIL;
    }
    // base is never negative, so only a large positive offset can overflow.
    const std::int64_t off = static_cast<std::int64_t>(offset);
    const std::int64_t target =
        off > std::numeric_limits<std::int64_t>::max() - base ? std::numeric_limits<std::int64_t>::max() : base + off;
    if (target < 0 || target > size) {
        VELMORA_LOG_BREADCRUMB(Error, network, "default")
            << "NetQueue: CURL seek callback out of bounds: " << target << " size: " << size;
        VELMORA_LOG_ERROR_ONLY(Error) << "NetQueue: CURL seek callback out of bounds.";
        return CURL_SEEKFUNC_FAIL;
    }
    action->upload_offset = static_cast<std::uint32_t>(target);
    return CURL_SEEKFUNC_OK;
}

#if defined(_WIN32)
int prereq_callback(void* user, char*, char*, int, int) {
    NetAction* action = action_of(user);
    if (action == nullptr || action->bindings == nullptr || action->transfer == nullptr) {
        return CURL_PREREQFUNC_ABORT;
    }
    const NetBindings& curl = *action->bindings;
    try {
        char* url = nullptr;
        if (curl.easy_getinfo(action->transfer, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
            action->trust_error = trust_check_refused_text;
            return CURL_PREREQFUNC_ABORT;
        }
        if (!starts_secure(url)) {
            return CURL_PREREQFUNC_OK;  // a plain http hop has no certificate to judge
        }
        curl_tlssessioninfo* tls = nullptr;
        void* context = nullptr;
        if (curl.easy_getinfo(action->transfer, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
            tls->backend == CURLSSLBACKEND_SCHANNEL) {
            context = tls->internals;
        }
        action->trust_error = server_certificate_error(context, url_host(curl, url));
    } catch (const std::bad_alloc&) {
        action->trust_error = trust_check_refused_text;  // never an exception across libcurl
    }
    return action->trust_error.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}
#endif

// ---- Transfer setup -------------------------------------------------------------------------

CURL* NetQueuePrivate::setup_transfer(NetAction& action) const {
    CURL* transfer = nullptr;
    if (!spare_transfers.empty()) {
        transfer = spare_transfers.back();
        spare_transfers.pop_back();
    } else {
        transfer = curl.easy_init();
    }
    if (transfer == nullptr) {
        return nullptr;
    }
    set_base_options(transfer, action);
    if (!set_pinned_keys(transfer, action)) {
        curl.easy_cleanup(transfer);
        return nullptr;
    }
    set_cookies_and_limits(transfer, *action.request);
    set_headers(transfer, action);
    set_method_and_body(transfer, action);
    if (!set_tls_options(transfer, action)) {
        curl.easy_cleanup(transfer);
        return nullptr;
    }
    return transfer;
}

void NetQueuePrivate::set_base_options(CURL* transfer, NetAction& action) const {
    const NetRequest& request = *action.request;
    void* const self = &action;
    const auto set = curl.easy_setopt;

    set(transfer, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(transfer, CURLOPT_ERRORBUFFER, action.error_buffer);
    set(transfer, CURLOPT_USERAGENT, (request.user_agent.empty() ? default_user_agent : request.user_agent).c_str());
    set(transfer, CURLOPT_LOW_SPEED_TIME, 60L);
    set(transfer, CURLOPT_LOW_SPEED_LIMIT, 30L);
    set(transfer, CURLOPT_FOLLOWLOCATION, 1L);
    set(transfer, CURLOPT_MAXREDIRS, max_redirects);
    set(transfer, CURLOPT_WRITEFUNCTION, &write_callback);
    set(transfer, CURLOPT_XFERINFOFUNCTION, &xferinfo_callback);
    set(transfer, CURLOPT_NOPROGRESS, 0L);
    set(transfer, CURLOPT_HEADERFUNCTION, &header_callback);
    set(transfer, CURLOPT_HEADERDATA, self);
    set(transfer, CURLOPT_URL, request.url.c_str());
    set(transfer, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    // A transfer that starts with https never falls back to clear text on a redirect.
    set(transfer, CURLOPT_REDIR_PROTOCOLS,
        static_cast<long>(starts_secure(request.url) ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
    set(transfer, CURLOPT_WRITEDATA, self);
    set(transfer, CURLOPT_XFERINFODATA, self);
    set(transfer, CURLOPT_PRIVATE, self);
    set(transfer, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
    set(transfer, CURLOPT_ACCEPT_ENCODING, "");
    set(transfer, CURLOPT_COOKIEFILE, "");
    if (!ca_bundle.empty()) {
        set(transfer, CURLOPT_CAINFO, ca_bundle.c_str());
    }
}

bool NetQueuePrivate::set_pinned_keys(CURL* transfer, NetAction& action) const {
    const NetRequest& request = *action.request;
    if (request.pinned_keys.empty()) {
        return true;
    }
    const std::string pins = pinning_text(request.pinned_keys);
    if (curl.easy_setopt(transfer, CURLOPT_PINNEDPUBLICKEY, pins.c_str()) == CURLE_OK) {
        return true;
    }
    // The submitter asked for these keys only: without pinning the request does not run.
    VELMORA_LOG_ERROR(Error) << "NetQueue: failed to pin certificates... we are slightly less safe.";
    set_error_text(action, pinning_refused_text);
    return false;
}

void NetQueuePrivate::set_cookies_and_limits(CURL* transfer, const NetRequest& request) const {
    const auto set = curl.easy_setopt;
    for (const std::string& line : cookie_lines(request)) {
        set(transfer, CURLOPT_COOKIELIST, line.c_str());
    }

    if (request.timeout_ms != 0) {
        set(transfer, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
    }
    // The low-speed rule only runs once connected; a host that drops connection attempts would
    // otherwise hold the request until the operating system gives up (minutes).
    if (const long connect_limit = connect_limit_ms(connect_timeout_ms, request.timeout_ms); connect_limit > 0) {
        set(transfer, CURLOPT_CONNECTTIMEOUT_MS, connect_limit);
    }
}

NetHeaderList::~NetHeaderList() {
    if (list != nullptr) {
        free_all(list);
    }
}

void NetQueuePrivate::set_headers(CURL* transfer, NetAction& action) const {
    const NetRequest& request = *action.request;
    const bool upload = uploads(request.method);
    // Requests of one kind send the same headers (the reporter's all do): the list of the last
    // one serves the next as it is, and libcurl only reads it.
    if (!last_header_list || last_header_list->uploads != upload || last_header_list->headers != request.headers) {
        last_header_list = build_header_list(request.headers, upload);
    }
    curl.easy_setopt(transfer, CURLOPT_HTTPHEADER, last_header_list->list);
    action.header_list = last_header_list;
    if (!last_header_list->complete) {
        last_header_list.reset();  // not kept for others: it lacks lines
    }
}

std::shared_ptr<NetHeaderList> NetQueuePrivate::build_header_list(const std::map<std::string, std::string>& headers,
                                                                  bool upload) const {
    auto made = std::make_shared<NetHeaderList>(curl.slist_free_all);
    made->headers = headers;
    made->uploads = upload;
    const auto append = [&](const char* line) {
        if (curl_slist* grown = curl.slist_append(made->list, line)) {
            made->list = grown;
        } else {
            made->complete = false;
        }
    };
    bool own_expect = false;
    std::string line;
    for (const auto& [name, value] : headers) {
        if (name.empty() || value.empty()) {
            continue;
        }
        own_expect = own_expect || (name.size() == 6 && starts_with_ignoring_case(name, "expect"));
        line.assign(name).append(":").append(value);
        append(line.c_str());
    }
    // libcurl announces every upload with "Expect: 100-continue" and then waits up to a second
    // for the server's go-ahead: a round trip per request, and a stall with servers and proxies
    // that ignore it. An empty "Expect:" line turns that off.
    if (upload && !own_expect) {
        append("Expect:");
    }
    return made;
}

void NetQueuePrivate::set_method_and_body(CURL* transfer, NetAction& action) const {
    const NetRequest& request = *action.request;
    void* const self = &action;
    const auto set = curl.easy_setopt;

    if (request.resume_from > 0) {
        set(transfer, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.resume_from));
    }

    switch (request.method) {
    case NetMethod::GET:
        break;
    case NetMethod::POST:
    case NetMethod::PUT:
        set(transfer, CURLOPT_UPLOAD, 1L);
        set(transfer, CURLOPT_CUSTOMREQUEST, request.method == NetMethod::POST ? "POST" : "PUT");
        set(transfer, CURLOPT_SEEKDATA, self);
        set(transfer, CURLOPT_SEEKFUNCTION, &seek_callback);
        break;
    case NetMethod::DELETE:
        set(transfer, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }

    set(transfer, CURLOPT_READDATA, self);
    set(transfer, CURLOPT_READFUNCTION, &read_callback);
    set(transfer, CURLOPT_INFILESIZE, static_cast<long>(request.body.size()));
}

bool NetQueuePrivate::set_tls_options(CURL* transfer, NetAction& action) const {
    curl_tlssessioninfo* tls = nullptr;
    if (curl.easy_getinfo(transfer, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
        tls->backend != CURLSSLBACKEND_SCHANNEL) {
        return true;
    }
    curl.easy_setopt(transfer, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    if (!ca_bundle.empty()) {
        return true;  // Schannel judges the chain against the bundle itself, host name included
    }
#if defined(_WIN32)
    // Without a bundle Schannel leaves the judgement to the system, which Wine does not make:
    // the queue judges the certificate itself before a request is sent.
    action.bindings = &curl;
    if (curl.easy_setopt(transfer, CURLOPT_PREREQFUNCTION, &prereq_callback) == CURLE_OK &&
        curl.easy_setopt(transfer, CURLOPT_PREREQDATA, static_cast<void*>(&action)) == CURLE_OK) {
        return true;
    }
#endif
    set_error_text(action, trust_check_refused_text);
    return false;
}

// ---- Queue ----------------------------------------------------------------------------------

NetQueuePrivate::NetQueuePrivate(NetQueueSettings settings)
    : max_parallel(settings.max_parallel < 1 ? 1 : settings.max_parallel),  // 0 would never start anything
      default_user_agent(std::move(settings.default_user_agent)),
      ca_bundle(std::move(settings.ca_bundle)),
      connect_timeout_ms(settings.connect_timeout_ms),
      shutdown_grace_ms(settings.shutdown_grace_ms),
      curl(settings.bindings != nullptr ? *settings.bindings : platform_bindings()) {}

NetQueuePrivate::~NetQueuePrivate() { shutdown(); }

void NetQueuePrivate::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        stop_requested = 1;
        wakeup.notify_all();
        if (multi != nullptr) {
            curl.multi_wakeup(multi);
        }
    }
    // The worker leaves once nothing is waiting or running; everything submitted before the
    // stop is finished by then, unless the grace passes first.
    if (worker.joinable()) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            const auto grace = std::chrono::milliseconds(shutdown_grace_ms > 0 ? shutdown_grace_ms : 0);
            const auto ended = [this] { return worker_active == 0; };
            if (!stopped.wait_for(lock, grace, ended)) {
                abandon.store(true);
                if (multi != nullptr) {
                    curl.multi_wakeup(multi);
                }
                // A handler that blocks holds the worker: past the limit the queue goes without it.
                if (!stopped.wait_for(lock, abandon_limit, ended) && give_up_on_worker()) {
                    return;
                }
            }
        }
        worker.join();
    }
    // Nothing is left behind by a worker that ran; this only matters if none could start.
    finish_waiting();
}

bool NetQueuePrivate::give_up_on_worker() {
    std::shared_ptr<NetQueuePrivate> self = weak_from_this().lock();
    if (!self) {
        return false;
    }
    {
        GivenUpWorkers& list = given_up_workers();
        std::lock_guard<std::mutex> list_lock(list.mutex);
        list.workers.push_back(worker_state);
    }
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { std::atexit(&settle_given_up_workers_at_exit); });
    keep_alive = std::move(self);
    given_up.store(true, std::memory_order_release);
    worker.detach();
    return true;
}

bool NetQueuePrivate::enter_handler() {
    if (given_up_on()) {
        return false;
    }
    worker_state->in_handler.store(true);
    return true;
}

void NetQueuePrivate::leave_handler() {
    worker_state->in_handler.store(false);
    if (!given_up_on()) {
        return;
    }
    GivenUpWorkers& list = given_up_workers();
    std::unique_lock<std::mutex> lock(list.mutex);
    if (list.exiting) {
        worker_state->parked = true;
        list.changed.notify_all();
        lock.unlock();
        park_forever();
    }
}

void NetQueuePrivate::run_worker(NetQueuePrivate* queue) {
    queue->thread_fn();
    const std::shared_ptr<GivenUpWorker> state = queue->worker_state;
    std::shared_ptr<NetQueuePrivate> self;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        self = std::move(queue->keep_alive);
    }
    if (!self) {
        return;  // the owner joins this thread
    }
    self.reset();  // may destroy the queue; nothing of it is touched after this
    GivenUpWorkers& list = given_up_workers();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.workers.erase(std::remove(list.workers.begin(), list.workers.end(), state), list.workers.end());
    list.changed.notify_all();
}

void NetQueuePrivate::end_quietly(CURLM* multi_handle) {
    for (std::unique_ptr<NetAction>& action : running_actions) {
        std::shared_ptr<NetRequest> request = action->request;
        long status = 0;
        curl.easy_getinfo(action->transfer, CURLINFO_RESPONSE_CODE, &status);
        curl.multi_remove_handle(multi_handle, action->transfer);
        request->response.status = static_cast<std::int32_t>(status);
        request->response.result = NetResult::ABORTED;
        request->response.error = abandoned_text;
        destroy_action(std::move(action));
        fulfil(*request);
    }
    running_actions.clear();
    finish_waiting();  // quiet too: no statement once given up on
    clean_up_spare_transfers();
    curl.multi_cleanup(multi_handle);
    std::lock_guard<std::mutex> lock(mutex);
    multi = nullptr;
    stop_requested = 0;
    worker_active = 0;
    stopped.notify_all();
}

bool wait_for_given_up_workers(std::chrono::milliseconds limit) {
    GivenUpWorkers& list = given_up_workers();
    std::unique_lock<std::mutex> lock(list.mutex);
    return list.changed.wait_for(lock, limit, [&] { return list.workers.empty(); });
}

void NetQueuePrivate::finish_waiting() {
    ActionList waiting;
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiting.reserve(pending.size() + rejected.size());
        for (std::unique_ptr<NetAction>& action : pending) {
            waiting.push_back(std::move(action));
        }
        pending.clear();
        for (std::unique_ptr<NetAction>& action : rejected) {
            waiting.push_back(std::move(action));
        }
        rejected.clear();
    }
    finish_rejected(waiting);
}

void NetQueuePrivate::destroy_action(std::unique_ptr<NetAction> action) { action->reset(curl); }

void NetQueuePrivate::finish_unstarted(std::unique_ptr<NetAction> action, const char* error_text) {
    std::shared_ptr<NetRequest> request = action->request;
    if (action->error_buffer[0] == '\0') {
        set_error_text(*action, error_text);
    }
    request->response.result = NetResult::FAILED;
    request->response.status = 0;
    request->response.error = error_text_of(*action);
    if (!given_up_on()) {
        VELMORA_LOG_BREADCRUMB(Info, network, "default") << "NetQueue: Action could not start: " << request->log_name();
    }
    destroy_action(std::move(action));
    fulfil(*request);
}

void NetQueuePrivate::finish_rejected(ActionList& actions) {
    for (std::unique_ptr<NetAction>& action : actions) {
        finish_unstarted(std::move(action), shutting_down_text);
    }
    actions.clear();
}

void NetQueuePrivate::enqueue(std::unique_ptr<NetAction> action) {
    action->queue = this;
    const NetRequest& request = *action->request;
    if (std::string refused =
            refusal_text(request, request.user_agent.empty() ? default_user_agent : request.user_agent);
        !refused.empty()) {
        // Ends here, on the submitting thread: no transfer is ever made for it.
        finish_unstarted(std::move(action), refused.c_str());
        return;
    }
    if (lock_holder == this) {
        // The worker itself, inside one of its locked steps: it holds the lock already and
        // looks at `pending` again before it could wait.
        if (closing) {
            rejected.push_back(std::move(action));
        } else {
            pending.push_front(std::move(action));
        }
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (closing) {
        lock.unlock();
        finish_unstarted(std::move(action), shutting_down_text);
        return;
    }
    pending.push_front(std::move(action));
    if (!worker.joinable()) {
        try {
            worker = std::thread(&NetQueuePrivate::run_worker, this);
        } catch (...) {
            pending.pop_front();
            throw;
        }
        worker_active = 1;
    }
    wakeup.notify_one();
    if (multi != nullptr && poll_wakeable) {
        curl.multi_wakeup(multi);
        poll_wakeable = false;  // one wake-up is enough for the pass that starts it
    }
}

bool NetQueuePrivate::start_action(CURLM* multi_handle, std::unique_ptr<NetAction>& action) {
    VELMORA_LOG(Info) << "NetQueue: Starting net action " << action->request->log_name();
    action->reset(curl);
    action->transfer = setup_transfer(*action);
    if (action->transfer == nullptr) {
        if (action->error_buffer[0] == '\0') {
            set_error_text(*action, no_transfer_text);
        }
        return false;
    }
    if (curl.multi_add_handle(multi_handle, action->transfer) != CURLM_OK) {
        set_error_text(*action, not_added_text);
        return false;
    }
    add_running(std::move(action));
    return true;
}

void NetQueuePrivate::add_running(std::unique_ptr<NetAction> action) {
    action->running_index = running_actions.size();
    running_actions.push_back(std::move(action));
}

std::unique_ptr<NetAction> NetQueuePrivate::remove_running(NetAction* action) {
    const std::size_t index = action->running_index;
    if (index >= running_actions.size() || running_actions[index].get() != action) {
        return nullptr;
    }
    std::unique_ptr<NetAction> removed = std::move(running_actions[index]);
    running_actions[index] = std::move(running_actions.back());
    running_actions.pop_back();
    if (index < running_actions.size()) {
        running_actions[index]->running_index = index;
    }
    return removed;
}

void NetQueuePrivate::abandon_all(CURLM* multi_handle) {
    finish_waiting();
    while (!running_actions.empty() && !given_up_on()) {
        NetAction* action = running_actions.back().get();
        if (action->error_buffer[0] == '\0') {
            set_error_text(*action, abandoned_text);
        }
        finish_transfer(multi_handle, action, CURLE_ABORTED_BY_CALLBACK, true);
    }
}

NetFinalize NetQueuePrivate::call_finalize(NetHandler& handler, NetRequest& request, NetAction& action) {
    NetFinalize verdict = static_cast<NetFinalize>(-1);
    bool threw = false;
    {
        HandlerCall call(this);
        if (!call.entered()) {
            return verdict;
        }
        try {
            verdict = handler.finalize(request);
        } catch (...) {
            note_handler_exception(action);
            threw = true;
        }
    }
    if (!threw) {
        return verdict;
    }
    request.response.result = NetResult::FAILED;
    request.response.error = handler_error_of(action);
    if (!given_up_on()) {
        VELMORA_LOG_BREADCRUMB(Info, network, "default")
            << "NetQueue: Action failed in handler: " << handler_error_of(action) << " : " << request.log_name();
    }
    return static_cast<NetFinalize>(-1);  // no verdict: the request stays FAILED
}

void NetQueuePrivate::handle_message(CURLM* multi_handle, CURLMsg* message) {
    if (message->msg != CURLMSG_DONE) {
        VELMORA_LOG_BREADCRUMB(Error, network, "default")
            << "NetQueue: Unrecognized CURL message: " << static_cast<int>(message->msg);
        VELMORA_LOG_ERROR_ONLY(Error) << "Unrecognized CURL message";
        return;
    }
    CURL* transfer = message->easy_handle;
    if (transfer == nullptr) {
        VELMORA_LOG_BREADCRUMB(Error, network, "default")
            << "NetQueue: CURL message handler called with no handle: " << static_cast<int>(message->msg);
        VELMORA_LOG_ERROR_ONLY(Error) << "CURL message handler called with no handle";
        return;
    }
    char* private_pointer = nullptr;
    curl.easy_getinfo(transfer, CURLINFO_PRIVATE, &private_pointer);
    NetAction* action = reinterpret_cast<NetAction*>(private_pointer);
    if (action == nullptr) {
        // Not one of ours; nothing can be completed for it.
        curl.multi_remove_handle(multi_handle, transfer);
        curl.easy_cleanup(transfer);
        return;
    }
    finish_transfer(multi_handle, action, message->data.result, false);
}

void NetQueuePrivate::finish_transfer(CURLM* multi_handle, NetAction* running, CURLcode code, bool abandoned) {
    std::unique_ptr<NetAction> action = remove_running(running);
    if (!action) {
        return;  // not a transfer this worker started: nothing of it is the queue's to end
    }
    CURL* const transfer = action->transfer;
    std::shared_ptr<NetRequest> request = action->request;
    std::shared_ptr<NetHandler> handler = request->handler;

    log_primary_ip(transfer, *request, code);

    long status = 0;
    curl.easy_getinfo(transfer, CURLINFO_RESPONSE_CODE, &status);

    std::string error_text = attempt_error_text(code, *action);
    NetClassification outcome = classify_transfer(code, status, error_text);
    if (!action->trust_error.empty()) {
        // The pre-request check aborted the transfer: no request was sent.
        code = CURLE_PEER_FAILED_VERIFICATION;
        outcome = {NetResult::FAILED, NetOutcomeStatement::OTHER_ERROR};
        error_text = action->trust_error;
    }
    const bool handler_threw = action->handler_threw;
    if (handler_threw) {
        outcome = {NetResult::FAILED, NetOutcomeStatement::HANDLER_EXCEPTION};
        error_text = handler_error_of(*action);
    }
    log_outcome(outcome.statement, *request, error_text, code);

    request->response.status = static_cast<std::int32_t>(status);
    request->response.result = outcome.result;
    request->response.error = error_text;

    VELMORA_LOG(Info) << "NetQueue: Action finished: " << request->log_name();

    // A handler that threw is not called again; its request ends as FAILED.
    if (handler && !handler_threw) {
        NetFinalize verdict = call_finalize(*handler, *request, *action);
        if ((abandoned || given_up_on()) && verdict == NetFinalize::RETRY) {
            verdict = static_cast<NetFinalize>(-1);  // nothing runs again: the result stays ABORTED
        }
        // Given up on during the call: the verdict counts, but the queue no longer speaks.
        const bool quiet = given_up_on();
        switch (quiet ? static_cast<NetFinalize>(-1) : verdict) {
        case NetFinalize::FINALIZED:
            VELMORA_LOG_BREADCRUMB(Info, network, "default") << "NetQueue: Action finalized: " << request->log_name();
            request->response.result = NetResult::SUCCESS;
            break;
        case NetFinalize::FAILED:
            VELMORA_LOG_BREADCRUMB(Info, network, "default")
                << "NetQueue: Action failed in finalization: " << request->log_name();
            request->response.result = NetResult::FAILED;
            break;
        case NetFinalize::RETRY:
            requeue(multi_handle, std::move(action));
            return;
        default:
            if (quiet && verdict == NetFinalize::FINALIZED) {
                request->response.result = NetResult::SUCCESS;
            } else if (quiet && verdict == NetFinalize::FAILED) {
                request->response.result = NetResult::FAILED;
            }
            break;
        }
    }

    curl.multi_remove_handle(multi_handle, transfer);
    action->transfer = nullptr;
    release_transfer(transfer);
    destroy_action(std::move(action));
    fulfil(*request);
}

void NetQueuePrivate::release_transfer(CURL* transfer) {
    if (curl.easy_reset == nullptr || spare_transfers.size() >= static_cast<std::size_t>(max_parallel)) {
        curl.easy_cleanup(transfer);
        return;
    }
    // A reset keeps the handle's cookie engine, its cookies (what one server set must not reach
    // the next request) and its list of cookie files (which the reset would lose without
    // freeing): no cookie file turns the engine off and frees both.
    if (curl.easy_setopt(transfer, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr)) != CURLE_OK) {
        curl.easy_cleanup(transfer);
        return;
    }
    curl.easy_reset(transfer);
    try {
        spare_transfers.push_back(transfer);
    } catch (const std::bad_alloc&) {
        curl.easy_cleanup(transfer);
    }
}

void NetQueuePrivate::clean_up_spare_transfers() {
    for (CURL* transfer : spare_transfers) {
        curl.easy_cleanup(transfer);
    }
    spare_transfers.clear();
}

void NetQueuePrivate::log_primary_ip(CURL* transfer, const NetRequest& request, CURLcode code) {
    char* ip = nullptr;
    if (curl.easy_getinfo(transfer, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && ip[0] != '\0') {
        VELMORA_LOG(Info) << "NetQueue: Primary ip: " << ip << ", Host: " << request.host;
    } else {
        VELMORA_LOG_BREADCRUMB(Error, network, "default")
            << "NetQueue: No ip address available. Error code " << static_cast<int>(code) << ", Host: " << request.host;
    }
}

std::string NetQueuePrivate::attempt_error_text(CURLcode code, const NetAction& action) const {
    if (code == CURLE_OK) {
        return {};
    }
    std::string error_text = error_text_of(action);
    if (error_text.empty()) {
        // libcurl leaves the buffer empty for some failures (a malformed port, an oversized
        // header line); a failure always says what it was.
        const char* library_text = curl.easy_strerror != nullptr ? curl.easy_strerror(code) : nullptr;
        error_text = library_text != nullptr && library_text[0] != '\0'
                         ? library_text
                         : "libcurl error " + std::to_string(static_cast<int>(code));
    }
    return error_text;
}

void NetQueuePrivate::log_outcome(NetOutcomeStatement statement, const NetRequest& request,
                                  const std::string& error_text, CURLcode code) {
    switch (statement) {
    case NetOutcomeStatement::NONE:
        break;
    case NetOutcomeStatement::TIMED_OUT:
        VELMORA_LOG_BREADCRUMB(Info, network, "default") << "NetQueue: Action timed out: " << request.log_name();
        break;
    case NetOutcomeStatement::ABORTED:
        VELMORA_LOG_BREADCRUMB(Info, network, "default") << "NetQueue: Action aborted: " << request.log_name();
        break;
    case NetOutcomeStatement::HANDLER_WRITE:
        VELMORA_LOG_BREADCRUMB(Info, network, "default")
            << "NetQueue: Action failed in handler write: " << request.log_name();
        break;
    case NetOutcomeStatement::OTHER_ERROR:
        VELMORA_LOG_BREADCRUMB(Info, network, "default")
            << "NetQueue: Action failed with result \"" << error_text << "\" (" << static_cast<int>(code)
            << ") : " << request.log_name();
        break;
    case NetOutcomeStatement::HANDLER_EXCEPTION:
        VELMORA_LOG_BREADCRUMB(Info, network, "default")
            << "NetQueue: Action failed in handler: " << error_text << " : " << request.log_name();
        break;
    }
}

void NetQueuePrivate::requeue(CURLM* multi_handle, std::unique_ptr<NetAction> action) {
    ActionList refused;
    {
        std::lock_guard<std::mutex> lock(mutex);
        HeldLock held(this);
        VELMORA_LOG_BREADCRUMB(Info, network, "default")
            << "NetQueue: Action should retry: " << action->request->log_name();
        action->request->response = NetResponse{};
        // The transfer is still in the multi handle: take it out before releasing it.
        curl.multi_remove_handle(multi_handle, action->transfer);
        action->reset(curl);
        pending.push_front(std::move(action));
        refused.swap(rejected);
    }
    finish_rejected(refused);
}

// ---- Worker ---------------------------------------------------------------------------------

void NetQueuePrivate::thread_fn() {
    name_thread("NetQueue::thread_fn");
    VELMORA_LOG_BREADCRUMB(Info, network, "default") << "NetQueue: worker thread started.";

    CURLM* multi_handle = curl.multi_init();
    {
        std::lock_guard<std::mutex> lock(mutex);
        multi = multi_handle;
    }
    int running = 0;
    bool left_wakeable = false;
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    for (;;) {
        if (given_up_on()) {
            end_quietly(multi_handle);
            return;
        }
        // The destructor's grace has passed: everything in hand ends now.
        if (abandon.load(std::memory_order_acquire)) {
            abandon_all(multi_handle);
            running = 0;
        }

        // Transfers that should be running after this pass's start; fewer after
        // curl_multi_perform means some have ended and their messages are waiting.
        int expected = running;
        start_next(multi_handle, running, expected, lock);
        perform_transfers(multi_handle, running);
        if (should_poll(running, expected, left_wakeable, lock)) {
            curl.multi_poll(multi_handle, nullptr, 0, 1000, nullptr);
        }
        read_messages(multi_handle);
        if (running != 0) {
            continue;  // transfers running: next pass
        }
        if (!wait_while_idle(left_wakeable, lock)) {
            break;  // with the lock held
        }
    }
    if (given_up_on()) {
        lock.unlock();
        end_quietly(multi_handle);
        return;
    }
    stop_worker(multi_handle, lock);
}

// At most one new transfer per pass, while there is room.
void NetQueuePrivate::start_next(CURLM* multi_handle, int running, int& expected, std::unique_lock<std::mutex>& lock) {
    if (running >= max_parallel || abandon.load(std::memory_order_relaxed)) {
        return;
    }
    std::unique_ptr<NetAction> unstarted;
    ActionList refused;
    {
        lock.lock();
        HeldLock held(this);
        if (!pending.empty()) {
            std::unique_ptr<NetAction> action = std::move(pending.back());
            pending.pop_back();
            if (start_action(multi_handle, action)) {
                ++expected;
            } else {
                unstarted = std::move(action);
            }
        }
        refused.swap(rejected);
        lock.unlock();
    }
    if (unstarted) {
        finish_unstarted(std::move(unstarted), no_transfer_text);
    }
    finish_rejected(refused);
}

void NetQueuePrivate::perform_transfers(CURLM* multi_handle, int& running) {
    CURLMcode performed;
    do {
        performed = curl.multi_perform(multi_handle, &running);
    } while (performed == CURLM_CALL_MULTI_PERFORM);
}

// Whether to wait for activity, or for a submission (curl_multi_wakeup). When a transfer has
// just ended (its message is waiting) or another action could start right away, there is
// nothing to wait for: a poll of no time would only cost a system call on every socket, so the
// pass goes straight on to the messages.
bool NetQueuePrivate::should_poll(int running, int expected, bool& left_wakeable, std::unique_lock<std::mutex>& lock) {
    if (running < expected) {
        // Nothing of the shared state decides this; the lock is only needed when an earlier
        // pass left `poll_wakeable` set, so that no submission wakes a poll that is not made.
        if (left_wakeable) {
            lock.lock();
            poll_wakeable = false;
            lock.unlock();
            left_wakeable = false;
        }
        return false;
    }
    lock.lock();
    // With nothing running there is nothing to poll for: an idle worker sleeps on the
    // condition variable (wait_while_idle) instead.
    const bool wait = running > 0 && (running >= max_parallel || pending.empty());
    // While every slot is taken a submission could not start anyway: it waits for a transfer
    // to end, which wakes the poll by itself.
    poll_wakeable = wait && running < max_parallel;
    left_wakeable = poll_wakeable;
    lock.unlock();
    return wait;
}

void NetQueuePrivate::read_messages(CURLM* multi_handle) {
    int messages_left = 0;
    while (!given_up_on()) {
        CURLMsg* message = curl.multi_info_read(multi_handle, &messages_left);
        if (message == nullptr) {
            break;
        }
        handle_message(multi_handle, message);
    }
}

// Idle: more work, stop, or sleep until a submission.
bool NetQueuePrivate::wait_while_idle(bool& left_wakeable, std::unique_lock<std::mutex>& lock) {
    lock.lock();
    if (!pending.empty()) {
        lock.unlock();
        return true;
    }
    if (stop_requested == 1) {
        return false;
    }
    poll_wakeable = false;  // idle: the condition variable wakes the worker
    left_wakeable = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (wakeup.wait_until(lock, deadline) == std::cv_status::timeout) {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    }
    lock.unlock();
    return true;
}

void NetQueuePrivate::stop_worker(CURLM* multi_handle, std::unique_lock<std::mutex>& lock) {
    stop_requested = 0;
    multi = nullptr;
    lock.unlock();

    clean_up_spare_transfers();
    curl.multi_cleanup(multi_handle);

    ActionList refused;
    lock.lock();
    {
        HeldLock held(this);
        if (!given_up_on()) {  // given up on while it was on its way out: it no longer speaks
            VELMORA_LOG(Info) << "NetQueue: Worker thread shutting down.";
        }
        refused.swap(rejected);
        worker_active = 0;
        stopped.notify_all();
    }
    lock.unlock();
    finish_rejected(refused);
}

// ---- Front ----------------------------------------------------------------------------------

NetQueue::NetQueue(NetQueueSettings settings) : d(std::make_shared<NetQueuePrivate>(std::move(settings))) {}

NetQueue::~NetQueue() { d->shutdown(); }

void NetQueue::submit(std::shared_ptr<NetRequest> request) {
    if (!request) {
        return;
    }
    auto action = std::make_unique<NetAction>();
    action->request = std::move(request);
    d->enqueue(std::move(action));
}

}  // namespace velmora::net
