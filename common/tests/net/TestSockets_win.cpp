/*
 * Opens, connects and drives loopback TCP sockets through Winsock, handing them out as the
 * portable Socket type and casting back to SOCKET for each system call. The functions that make a
 * socket from nothing start Winsock first; the others work on a handle obtained that way. Failing
 * to create a socket throws, while accepting and transferring report failure through their return
 * values.
 */
#include "TestSockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::net::testing {

namespace {

// Winsock counts its users; the test servers may run before libcurl or cpp-httplib start it.
void start_winsock() {
    // The static runs WSAStartup once, even with several threads arriving together, and remembers
    // a failure, so later calls throw too. This reference is held until the process ends, so a
    // library's own WSACleanup cannot bring the count to zero.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        throw std::runtime_error("cannot start Winsock");
    }
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

SOCKET native(Socket socket) { return static_cast<SOCKET>(socket); }

}  // namespace

Socket listen_on_loopback(int& port, int backlog) {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    sockaddr_in address = loopback(0);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, backlog) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    int length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return static_cast<Socket>(s);
}

Socket connect_to_loopback(int port) {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback(port);
    if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (s != INVALID_SOCKET) {
            ::closesocket(s);
        }
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    return static_cast<Socket>(s);
}

// A non-blocking connect normally returns an error at once while the handshake goes on, so the
// poll decides: a result of 0 means that nothing happened within wait_ms, and hangs becomes true.
// The returned socket stays non-blocking.
Socket connect_without_waiting(int port, int wait_ms, bool& hangs) {
    start_winsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        throw std::runtime_error("cannot make a socket");
    }
    u_long non_blocking = 1;
    ::ioctlsocket(s, FIONBIO, &non_blocking);
    sockaddr_in address = loopback(port);
    hangs = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        WSAPOLLFD wait{s, POLLOUT, 0};
        hangs = ::WSAPoll(&wait, 1, wait_ms) == 0;
    }
    return static_cast<Socket>(s);
}

Socket accept_connection(Socket listener) {
    const SOCKET s = ::accept(native(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? no_socket : static_cast<Socket>(s);
}

void stop_listening(Socket listener) {
    // Closing the socket makes a blocked accept fail.
    ::shutdown(native(listener), SD_BOTH);
    ::closesocket(native(listener));
}

void set_receive_timeout(Socket socket, int seconds) {
    // Winsock takes this timeout as a DWORD in milliseconds, not as a timeval: 2 seconds become
    // 2000. Zero means no timeout.
    const DWORD patience = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience), sizeof patience);
}

void set_send_timeout(Socket socket, int seconds) {
    const DWORD patience = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&patience), sizeof patience);
}

void reset_on_close(Socket socket) {
    // Lingering switched on with zero seconds makes closesocket drop unsent data and send a reset
    // instead of the usual orderly close.
    linger reset{1, 0};
    ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
}

long receive_some(Socket socket, char* buffer, std::size_t size) {
    // Gives the number of bytes read, 0 once the peer has closed its side, and a negative value on
    // an error or timeout.
    return ::recv(native(socket), buffer, static_cast<int>(size), 0);
}

bool send_all(Socket socket, const char* data, std::size_t size) {
    while (size > 0) {
        // Winsock counts in int, so one call is capped at 1 GiB; send may also take less than
        // offered, and the loop goes on from there.
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        const int n = ::send(native(socket), data, chunk, 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void close_socket(Socket socket) { ::closesocket(native(socket)); }

}  // namespace velmora::net::testing
