/*
 * Implements the test servers' socket operations with POSIX calls on IPv4 loopback. Listeners bind
 * to port 0 and read back the port the system chose, which clients then connect to. Functions that
 * create a socket throw if that fails, while accepting, receiving and sending report trouble
 * through their return values, so the server loops can simply end. Descriptors travel as plain
 * integers without an owner, so the caller must close each one exactly once.
 */
#include "TestSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velmora::net::testing {

namespace {

// Address and port must be in network byte order, hence htonl and htons. Port 0 asks bind() for
// any free port.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

}  // namespace

Socket listen_on_loopback(int& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // bind() does not write the chosen port back into `address`; getsockname() fetches it.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

Socket connect_to_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

Socket connect_without_waiting(int port, int wait_ms, bool& hangs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("cannot make a socket");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in address = loopback(port);
    hangs = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        pollfd wait{fd, POLLOUT, 0};
        // poll() returns 0 when the time runs out, which is the one case counted as hanging. A
        // refused connection also makes the socket ready, so it is not mistaken for a silent one.
        hangs = ::poll(&wait, 1, wait_ms) == 0;
    }
    return fd;
}

Socket accept_connection(Socket listener) {
    const int fd = ::accept(static_cast<int>(listener), nullptr, nullptr);
    // Any failure of accept() becomes no_socket, which the servers take as the signal to finish.
    return fd < 0 ? no_socket : fd;
}

// The shutdown wakes a thread blocked in accept(); on Linux, closing the descriptor alone would
// leave it blocked.
void stop_listening(Socket listener) {
    ::shutdown(static_cast<int>(listener), SHUT_RDWR);
    ::close(static_cast<int>(listener));
}

void set_receive_timeout(Socket socket, int seconds) {
    // Once the time is up, recv() fails with -1, which receive_some() passes on as an error.
    timeval patience{seconds, 0};
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

void set_send_timeout(Socket socket, int seconds) {
    timeval patience{seconds, 0};
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
}

void reset_on_close(Socket socket) {
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
    linger reset{1, 0};
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

long receive_some(Socket socket, char* buffer, std::size_t size) {
    return static_cast<long>(::recv(static_cast<int>(socket), buffer, size, 0));
}

bool send_all(Socket socket, const char* data, std::size_t size) {
    while (size > 0) {
        // send() may take fewer bytes than offered, so the loop continues with the rest. Without
        // MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and end
        // the test program.
        const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void close_socket(Socket socket) { ::close(static_cast<int>(socket)); }

}  // namespace velmora::net::testing
