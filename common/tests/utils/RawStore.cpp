#include "RawStore.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <zlib.h>

#include "EventSchema.h"
#include "TestSockets.h"

namespace velmora::testing {

namespace {

using namespace velmora::net::testing;

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The Content-Length of a request head; 0 when it names none.
std::size_t content_length(const std::string& head) {
    const std::string folded = lower(head);
    const std::size_t at = folded.find("\r\ncontent-length:");
    // Lower-casing keeps every position, so an offset found in the folded copy is valid in head.
    // The searched text is 17 characters long: from "\r\nContent-Length: 42" the rest is " 42",
    // and stoul skips the space and gives 42.
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
}

// 52 bytes that open a JSON object and leave its padding string open, so that spaces can follow
// for as long as wanted.
const std::string answer_start = R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0","padding":")";

}  // namespace

RawStore::RawStore(Answer answer, std::uint64_t answer_bytes)
    : answer_(answer), answer_bytes_(answer_bytes), listener_(listen_on_loopback(port_)) {
    // Started in the body and not in the initializer list, because mutex_, received_ and sent_ are
    // declared after thread_ and must exist before serve touches them.
    thread_ = std::thread([this] { serve(); });
}

RawStore::RawStore(std::string raw_answer)
    : answer_(Answer::RAW), answer_bytes_(0), raw_answer_(std::move(raw_answer)), listener_(listen_on_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
}

RawStore::~RawStore() {
    stop_listening(listener_);
    thread_.join();
    for (const Received& request : received_) {
        if (request.body.size() != content_length(request.head)) {
            continue;  // the client went away before the whole event was sent
        }
        for (const std::string& problem : event_schema_problems(request.body)) {
            ADD_FAILURE() << "event fails the schema: " << problem;
        }
    }
}

std::string RawStore::store_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/1234567/store/"; }

std::vector<RawStore::Received> RawStore::received() const {
    const std::lock_guard lock(mutex_);
    return received_;
}

std::uint64_t RawStore::sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
}

void RawStore::serve() {
    for (;;) {
        const Socket connection = accept_connection(listener_);
        if (connection == no_socket) {
            return;
        }
        set_receive_timeout(connection, 30);  // a failing test still ends
        set_send_timeout(connection, 30);
        answer(connection);
        close_socket(connection);
    }
}

void RawStore::answer(std::intptr_t connection) {
    Received request;
    std::string data;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const long n = receive_some(connection, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    request.head = data.substr(0, head_end + 4);
    const std::size_t length = content_length(request.head);
    // Whatever Expect says, nothing is answered before the whole body is here.
    while (data.size() - request.head.size() < length) {
        const long n = receive_some(connection, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = data.substr(request.head.size());
    {
        const std::lock_guard lock(mutex_);
        received_.push_back(std::move(request));
    }

    const auto send_counted = [&](const char* bytes, std::size_t size) {
        if (!send_all(connection, bytes, size)) {
            return false;
        }
        const std::lock_guard lock(mutex_);
        sent_ += size;
        return true;
    };
    switch (answer_) {
    case Answer::HOLD:
        // Whatever else the client sends is read and ignored, until it goes away (or the
        // connection's time limit ends a failing test).
        while (receive_some(connection, buffer, sizeof buffer) > 0) {
        }
        break;
    case Answer::RAW:
        send_counted(raw_answer_.data(), raw_answer_.size());
        break;
    case Answer::ACCEPTED: {
        const std::string body = R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0"})";
        const std::string text =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        send_counted(text.data(), text.size());
        break;
    }
    case Answer::HUGE: {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer_bytes_) +
            "\r\nConnection: close\r\n\r\n";
        if (!send_all(connection, head.data(), head.size()) ||
            !send_counted(answer_start.data(), answer_start.size())) {
            break;
        }
        const std::string spaces(65536, ' ');
        std::uint64_t left = answer_bytes_ - answer_start.size();
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, spaces.size()));
            if (!send_counted(spaces.data(), n)) {
                break;
            }
            left -= n;
        }
        break;
    }
    case Answer::GZIP_BOMB: {
        // Compressed as it goes, so only as much is made as the client takes.
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nConnection: "
            "close\r\n\r\n";
        if (!send_all(connection, head.data(), head.size())) {
            break;
        }
        z_stream stream{};
        deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_RLE);
        std::string input = answer_start + std::string((1 << 20) - answer_start.size(), ' ');
        std::string output(65536, '\0');
        std::uint64_t left = answer_bytes_;
        bool going = true;
        while (going) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
            left -= n;
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = static_cast<uInt>(n);
            // Each megabyte goes out at once (a few hundred bytes), as a stream of data would.
            const int flush = left == 0 ? Z_FINISH : Z_SYNC_FLUSH;
            do {
                stream.next_out = reinterpret_cast<Bytef*>(output.data());
                stream.avail_out = static_cast<uInt>(output.size());
                deflate(&stream, flush);
                const std::size_t produced = output.size() - stream.avail_out;
                if (produced > 0 && !send_counted(output.data(), produced)) {
                    going = false;
                    break;
                }
            } while (stream.avail_out == 0);
            going = going && left > 0;
            input.replace(0, answer_start.size(), answer_start.size(), ' ');  // the rest is padding
        }
        deflateEnd(&stream);
        break;
    }
    }
}

}  // namespace velmora::testing
