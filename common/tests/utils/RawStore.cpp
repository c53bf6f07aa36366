#include "RawStore.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <zlib.h>

namespace velmora::testing {

namespace {

// Sends all of `data`; false once the client has gone away.
bool send_all(int connection, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(connection, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The Content-Length of a request head; 0 when it names none.
std::size_t content_length(const std::string& head) {
    const std::string folded = lower(head);
    const std::size_t at = folded.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
}

const std::string answer_start = R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0","padding":")";

}  // namespace

RawStore::RawStore(Answer answer, std::uint64_t answer_bytes) : answer_(answer), answer_bytes_(answer_bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("RawStore: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawStore::~RawStore() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
}

std::string RawStore::store_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/1234567/store/";
}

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
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        timeval patience{30, 0};  // a failing test still ends
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        answer(connection);
        ::close(connection);
    }
}

void RawStore::answer(int connection) {
    Received request;
    std::string data;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    request.head = data.substr(0, head_end + 4);
    const std::size_t length = content_length(request.head);
    // Whatever Expect says, nothing is answered before the whole body is here.
    while (data.size() - request.head.size() < length) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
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
        case Answer::ACCEPTED: {
            const std::string body = R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0"})";
            const std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send_counted(text.data(), text.size());
            break;
        }
        case Answer::HUGE: {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(answer_bytes_) + "\r\nConnection: close\r\n\r\n";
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
