#pragma once

// The network queue: runs the HTTP transfers of the process on one worker thread over
// libcurl's multi interface.
//
//   velmora::net::NetQueueSettings settings;
//   settings.default_user_agent = "my-client/1.0";
//   velmora::net::NetQueue queue(settings);
//   queue.submit(request);            // any thread; never blocks on a transfer
//
// The worker starts on the first submission. Destroying the queue asks the worker to stop,
// wakes it and waits until every request submitted before has reached its final state, for at
// most `shutdown_grace_ms`. Past that, every transfer still running ends at once as ABORTED
// (its handler's finalize is called; a RETRY verdict is not followed any more) and every
// request still waiting to start ends as FAILED without a handler call; then the destructor
// returns.
//
// Destruction takes at most `shutdown_grace_ms` plus half a second, also while a handler call
// blocks: when the worker has not ended by then, the destructor returns without it. The worker
// is then left to itself (it keeps what it uses alive): once the blocking call returns, it ends
// every request it still holds (running ones ABORTED, waiting ones FAILED, completions
// fulfilled) without calling any handler again and without further statements. A handler
// call that returns while the process is exiting does not come back into the queue: its
// thread stops there until the process ends.
//
// A request submitted once destruction has begun, from any thread or from a handler, ends at
// once, on the submitting thread, as FAILED with status 0, a non-empty `response.error` and
// its completion fulfilled; its handler is not called. The queue must not be destroyed on its
// own worker thread (from a handler).
//
// Every transfer follows at most 10 redirects; one that starts with https follows only https
// redirects, so nothing of it (body, headers, cookies) is ever sent in clear text. Connecting
// has its own limit (`connect_timeout_ms`, or the request's `timeout_ms` when that is
// shorter), and an upload never waits for a "100 Continue" answer.
//
// An https server's certificate is judged before any byte of a request is sent to it (on every
// redirect hop too). With `ca_bundle` set, the TLS layer judges it against that file, host name
// included. Without one, Linux's TLS layer judges it against the system's certificate
// authorities; on Windows the queue itself builds the chain with the system's chain engine and
// applies the system's SSL policy for the address's host name, since Schannel does not reliably
// do so by itself (under Wine it accepts any certificate). A refused server ends the request as
// FAILED with a `response.error` that names the chain error, for example
// "NetQueue: the certificate of example.org is not trusted: CERT_E_UNTRUSTEDROOT (0x800B0109)".
// Wine's policy matches DNS names only: a server reached by its address is refused there.
//
// A handler operation that throws ends its request: the transfer stops, the request ends as
// FAILED with `response.error` naming the exception, the handler is not called again for it,
// and the worker goes on with the next request.
//
// A request that would put lines of its own into the HTTP head ends at `submit`, on the
// submitting thread, as FAILED with status 0 and its completion fulfilled, without a handler
// call and without any connection: a header name (of an entry that is sent) that is not an
// HTTP token, a header value or User-Agent (the request's or the queue's default) holding CR,
// LF or NUL, a cookie name that is not a token, a cookie value holding ';', a tab, CR, LF or
// NUL. `response.error` names the header or cookie.
//
// A request whose transfer cannot be set up ends at once in the same way (FAILED, status 0,
// completion fulfilled, no handler call): always so with a table of libcurl entry points that
// is unbound (`unbound_bindings`, which only a caller hands in), and when the library refuses
// the request's pinned keys.
//
// Re-entrancy: `submit` may be called from any thread at any time, including from inside a
// handler call and from log statements the worker makes while it holds the queue's lock (the
// pinning statement, whose error event a reporter turns into a submission): the queue
// recognises its own worker there, queues the request without taking the lock again, and
// starts it in a later pass. Nothing the queue does under its lock calls a handler.

#include <cstdint>
#include <memory>
#include <string>

#include "velmora/net/NetRequest.h"

namespace velmora::net {

struct NetBindings;
class NetQueuePrivate;

struct NetQueueSettings {
    // A new transfer starts only while fewer than this many are running; values below 1
    // count as 1.
    std::int32_t max_parallel = 8;
    // The User-Agent of requests whose `user_agent` is empty.
    std::string default_user_agent = "velmora-net/1.0";
    // File of trusted certificate authorities for HTTPS; empty: the system's (see above).
    std::string ca_bundle;
    // Limit of the connect phase of every transfer (the request's `timeout_ms` applies instead
    // when it is shorter); 0 or below: libcurl's own default (300 s).
    std::int32_t connect_timeout_ms = 30000;
    // How long destruction waits for the requests in hand before ending them; 0 or below: it
    // ends them at once.
    std::int32_t shutdown_grace_ms = 10000;
    // The libcurl entry points; null: the platform's, bound on both (the system's libcurl on
    // Linux, the static Schannel build on Windows).
    const NetBindings* bindings = nullptr;
};

class NetQueue {
public:
    explicit NetQueue(NetQueueSettings settings = {});
    ~NetQueue();
    NetQueue(const NetQueue&) = delete;
    NetQueue& operator=(const NetQueue&) = delete;

    // Hands a fully prepared request to the queue. Submit a request at most once.
    void submit(std::shared_ptr<NetRequest> request);

private:
    std::shared_ptr<NetQueuePrivate> d;
};

}  // namespace velmora::net
