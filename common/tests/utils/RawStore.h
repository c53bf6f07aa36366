#pragma once

// A reporting service written on bare sockets, for answers that an HTTP library would not
// send: it never answers "100 Continue" (it ignores Expect), and it can stream an answer of any
// length, or a gzip stream of any inflated length, until the client goes away; it can answer
// bytes exactly as given, or hold a request unanswered until the client goes away. One
// connection at a time, on 127.0.0.1 at a free port; each answer closes its connection. Every
// request that arrived whole must carry an event that passes the service's event schema
// (EventSchema.h): when the store is destroyed, each problem is a failure of the running test.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The C runtime's <math.h> on Windows defines HUGE, which would hide the answer of that name.
#undef HUGE

namespace velmora::testing {

class RawStore {
public:
    enum class Answer {
        ACCEPTED,   // 200 with {"id":"..."} once the whole request has arrived
        HUGE,       // 200 announcing `answer_bytes` of JSON text, sent until the client leaves
        GZIP_BOMB,  // 200 with Content-Encoding gzip: `answer_bytes` of JSON text, compressed
        HOLD,       // nothing: the request is held until the client goes away
        RAW         // the bytes given to the constructor, as they are
    };
    struct Received {
        std::string head;  // request line and headers, as sent
        std::string body;
    };

    explicit RawStore(Answer answer, std::uint64_t answer_bytes = 0);
    // Answers every request with `raw_answer` (status line, headers and body as they are).
    explicit RawStore(std::string raw_answer);
    ~RawStore();
    RawStore(const RawStore&) = delete;
    RawStore& operator=(const RawStore&) = delete;

    std::string store_url() const;
    std::vector<Received> received() const;
    // Bytes of answer put on the wire so far (compressed ones for the gzip answer).
    std::uint64_t sent() const;

private:
    void serve();
    void answer(std::intptr_t connection);

    const Answer answer_;
    const std::uint64_t answer_bytes_;
    const std::string raw_answer_;
    int port_ = 0;
    std::intptr_t listener_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::uint64_t sent_ = 0;
};

}  // namespace velmora::testing
