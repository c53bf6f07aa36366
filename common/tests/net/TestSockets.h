#pragma once

// Plain TCP sockets on 127.0.0.1 for the test servers (velmora_test_sockets), over the
// platform's socket calls (TestSockets_posix.cpp, TestSockets_win.cpp). Failures to set a socket up throw
// std::runtime_error; a socket is a descriptor on Linux and a SOCKET on Windows.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::net::testing {

using Socket = std::intptr_t;
inline constexpr Socket no_socket = -1;

// A listening socket on a free port of 127.0.0.1; `port` receives the port.
Socket listen_on_loopback(int& port, int backlog = 16);
// A connection to 127.0.0.1:`port`.
Socket connect_to_loopback(int port);
// A connection attempt to 127.0.0.1:`port` that is not waited for beyond `wait_ms`; `hangs`
// tells whether it was still unanswered then. The socket is the caller's either way.
Socket connect_without_waiting(int port, int wait_ms, bool& hangs);
// The next connection, or no_socket once the listener is stopped.
Socket accept_connection(Socket listener);
// Stops and closes a listener: a thread blocked in accept_connection returns.
void stop_listening(Socket listener);
void set_receive_timeout(Socket socket, int seconds);
void set_send_timeout(Socket socket, int seconds);
// The next close sends a reset instead of an orderly end.
void reset_on_close(Socket socket);
// Bytes received (0 at the end, negative on an error).
long receive_some(Socket socket, char* buffer, std::size_t size);
// False once the peer has gone away.
bool send_all(Socket socket, const char* data, std::size_t size);
inline bool send_all(Socket socket, const std::string& data) { return send_all(socket, data.data(), data.size()); }
void close_socket(Socket socket);

}  // namespace velmora::net::testing
