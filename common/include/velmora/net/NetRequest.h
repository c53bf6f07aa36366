#pragma once

// One HTTP request as it is handed to the network queue, the slot in which the queue leaves
// the outcome, and the handler interface through which the submitter sees the transfer.
//
//   auto request = velmora::net::NetRequest::create("https://example.org/api/store/");
//   request->method = velmora::net::NetMethod::POST;
//   request->set_content_type("application/json");
//   request->body = text;
//   request->set_handler(std::make_shared<MyHandler>());
//   auto done = request->completion.get_future();     // optional, before submitting
//   queue.submit(request);
//
// After `submit` only the queue's worker thread touches the request, apart from
// `abort_requested`, which any thread may set to 1.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

// <windows.h> and <arpa/nameser_compat.h> define DELETE as a macro; the enumerator below keeps
// its name (a file that includes those headers and names NetMethod::DELETE must #undef DELETE).
#pragma push_macro("DELETE")
#undef DELETE

namespace velmora::net {

enum class NetMethod : std::int32_t { GET = 0, POST = 1, PUT = 2, DELETE = 3 };

// Final state of a request.
enum class NetResult : std::int32_t { NONE = 0, SUCCESS = 1, FAILED = 2, TIMED_OUT = 3, ABORTED = 4 };

// Verdict of NetHandler::finalize. Any other value is allowed and counts as no verdict.
enum class NetFinalize : std::int32_t { FINALIZED = 0, FAILED = 1, RETRY = 2 };

struct NetResponse {
    NetResult result = NetResult::NONE;
    // Status of the last response received; 0 when the transfer ended without any response,
    // -100 while no attempt has ended.
    std::int32_t status = -100;
    // The HTTP library's error text of a failed transfer; empty when the transfer succeeded
    // (also for HTTP error statuses).
    std::string error;
    // Headers of the last answer received (those of redirects and interim answers are dropped
    // when the next status line arrives), as received: the value is everything behind the
    // colon, the blank that may follow it and the CR LF included.
    std::map<std::string, std::string> headers;
};

class NetRequest;

// Receives the response body, progress and the final call of a request. All three run on the
// queue's worker thread, one at a time.
class NetHandler {
public:
    virtual ~NetHandler() = default;
    // Called once at the end of every transfer attempt, after `response` is filled in.
    virtual NetFinalize finalize(NetRequest& request) = 0;
    // One chunk of response body; 0 accepts it, anything else fails the transfer at once.
    virtual std::int32_t write(NetRequest& request, const char* data, std::size_t size) = 0;
    // `now`: bytes downloaded plus uploaded; `total`: expected download plus upload size
    // (each 0 until announced).
    virtual void progress(NetRequest& request, std::int64_t now, std::int64_t total) = 0;
};

class NetRequest {
    struct CreationKey {
        explicit CreationKey() = default;
    };

public:
    // The only way to make a request: one allocation for object and reference count.
    static std::shared_ptr<NetRequest> create(const std::string& url);

    NetRequest(CreationKey, const std::string& url);
    NetRequest(const NetRequest&) = delete;
    NetRequest& operator=(const NetRequest&) = delete;

    void set_handler(std::shared_ptr<NetHandler> new_handler);
    // Sets the "Content-Type" request header, replacing an earlier value.
    void set_content_type(const std::string& content_type);
    // `host` when `log_host_only` is set, else `url`; names the request in log lines.
    const std::string& log_name() const;

    // The host name of `url`, or empty when it is not an http/https URL; fixed at creation.
    static std::string host_of(const std::string& url);

    std::string url;
    std::string host;
    std::string user_agent;  // empty: the queue's default; no CR, LF or NUL
    std::string body;        // uploaded for POST and PUT
    // Names are HTTP tokens; values hold no CR, LF or NUL (else the queue refuses the request).
    std::map<std::string, std::string> headers;
    NetMethod method = NetMethod::GET;
    std::atomic<std::int32_t> abort_requested{0};  // 1 aborts the running transfer
    // Names are HTTP tokens; values hold no ';', tab, CR, LF or NUL.
    std::map<std::string, std::string> cookies;
    // Base64 SHA-256 digests of acceptable server public keys; empty: no pinning.
    std::vector<std::string> pinned_keys;
    std::shared_ptr<NetHandler> handler;  // null: body bytes are accepted and dropped
    std::int32_t timeout_ms = 0;          // whole transfer; 0: none
    std::int64_t resume_from = 0;         // only values above 0 take effect
    bool log_host_only = false;
    NetResponse response;
    std::promise<void> completion;  // fulfilled once, when the request is final
};

}  // namespace velmora::net

#pragma pop_macro("DELETE")
