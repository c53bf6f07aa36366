#pragma once

// Local servers and recording fixtures for the queue's transfer tests.
//
// - HttpServer / HttpsServer: cpp-httplib servers on 127.0.0.1 at a free port, serving on
//   their own thread until destroyed. HttpsServer makes a fresh key and self-signed
//   certificate (for 127.0.0.1) at run time; `ca_file` is that certificate as PEM and `pin`
//   the base64 SHA-256 digest of its public key, as CURLOPT_PINNEDPUBLICKEY wants it.
//   On Linux the server speaks TLS itself (OpenSSL). On Windows, which has no TLS server
//   library here, it serves plain http behind the TLS front the test program was started by
//   (tls_front.py, named by VELMORA_TLS_FRONT); without a front it throws
//   `NoTlsFront`. The front makes the key and certificate; the pin is computed from that
//   certificate. Given a DNS name, the server's certificate is for that name instead and issued
//   by a test root made once per program run (on Windows, once per TLS front), subject
//   "CN=Velmora net test root", or by a second one that nothing trusts ("CN=Velmora net unknown
//   root"); `ca_file` is then that root.
// - MachineTrustedRoot (Windows): a root certificate in the machine's store of trusted roots for
//   as long as the object lives.
// - RawServer: a socket server that answers every connection with a head announcing 100000
//   bytes and the first 1000 of them, then either resets the connection or holds it open
//   (sending nothing more) until the client closes it; or with a head whose one header line is
//   a megabyte long.
// - SilentServer: accepts every connection and never sends anything; counts connections.
// - BlackHole: a listener whose backlog is full, so that connection attempts to it are
//   dropped unanswered (as by a host that filters them).
// - Gate: blocks server handlers until the test opens it.
// - Recorder: a table of libcurl entry points that forwards to libcurl and records options,
//   handle removals and releases, and wake-ups.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

// On Windows cpp-httplib includes <windows.h>, whose OPTIONAL macro (an annotation that
// expands to nothing) would hide an enumerator of the serialization headers.
#undef OPTIONAL

#include "velmora/net/NetBindings.h"

namespace velmora::net::testing {

class Gate {
public:
    // Opens the gate when it goes out of scope (declare it after the server whose handlers
    // wait, so they are let go before the server stops).
    struct Opener {
        Gate& gate;
        ~Opener() { gate.open(); }
    };

    void open();
    // Waits until the gate is open (or 30 seconds have passed, so a failing test still ends).
    void wait();
    // Number of handlers that have reached wait(); waits until at least `count` have.
    void wait_for_arrivals(int count);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int arrivals_ = 0;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    httplib::Server& server() { return *server_; }
    // Starts serving; call after the routes are set.
    void start();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // The same address with another host name for 127.0.0.1 ("localhost").
    std::string url_at(const std::string& host, const std::string& path) const;
    // Requests this server has answered. At exit the program prints how many its servers
    // answered in all ("local servers answered N requests").
    int served() const { return served_.load(); }

protected:
    explicit HttpServer(std::unique_ptr<httplib::Server> server, std::string scheme);
    // The port clients are given (the TLS front's, when one relays to this server).
    void show_port(int port) { shown_port_ = port; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    int shown_port_ = 0;
    std::atomic<int> served_{0};
    std::thread thread_;
};

struct NoTlsFront : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TlsMaterial {
    std::unique_ptr<httplib::Server> server;
    std::string ca_file;  // empty: still to come from the TLS front
    std::string pin;
};

enum class Issuer { TEST_ROOT, UNKNOWN_ROOT };

class HttpsServer : public HttpServer {
public:
    // Writes the certificate (with `dns_name`: its issuer's root) to `folder`/ca.pem.
    explicit HttpsServer(const std::filesystem::path& folder, const std::string& dns_name = {},
                         Issuer issuer = Issuer::TEST_ROOT);
    std::string ca_file;
    std::string pin;

private:
    explicit HttpsServer(TlsMaterial material);
    void put_behind_front(const std::filesystem::path& folder, const std::string& dns_name, Issuer issuer);
};

#if defined(_WIN32)
// Adds the certificate of the PEM file `ca_file` to the local machine's "Root" store (the
// registry's) and removes it again when destroyed. Test roots that a run ended from outside
// left behind (subject "Velmora net test root") are removed first. The chain engine of a
// process reads the store when it first judges a chain: add the root before that.
class MachineTrustedRoot {
public:
    explicit MachineTrustedRoot(const std::string& ca_file);
    ~MachineTrustedRoot();
    MachineTrustedRoot(const MachineTrustedRoot&) = delete;
    MachineTrustedRoot& operator=(const MachineTrustedRoot&) = delete;
    // Whether a certificate with the test roots' subject is in the store.
    static bool any_present();
};
#endif

class RawServer {
public:
    enum class Mode { RESET, HOLD, OVERSIZED_HEADER };
    explicit RawServer(Mode mode);
    RawServer(const RawServer&) = delete;
    ~RawServer();
    std::string url(const std::string& path) const;

private:
    void serve();
    Mode mode_;
    int port_ = 0;
    std::intptr_t listener_ = -1;
    std::thread thread_;
};

class SilentServer {
public:
    SilentServer();
    SilentServer(const SilentServer&) = delete;
    ~SilentServer();
    std::string url(const std::string& path) const;
    int accepted();
    // Waits (at most 30 seconds) until `count` connections have been accepted.
    bool wait_for_accepted(int count);

private:
    void serve();
    int port_ = 0;
    std::intptr_t listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::intptr_t> connections_;
};

class BlackHole {
public:
    BlackHole();
    BlackHole(const BlackHole&) = delete;
    ~BlackHole();
    std::string url(const std::string& path) const;

private:
    int port_ = 0;
    std::intptr_t listener_ = -1;
    std::vector<std::intptr_t> fillers_;
};

// A port on 127.0.0.1 on which nothing listens.
int closed_port();

class Recorder {
public:
    static Recorder& instance();
    // The platform's table with setopt, remove_handle, easy_cleanup, easy_reset and
    // multi_wakeup recorded.
    const NetBindings& bindings();
    void clear();

    // Per handle, "OPTION=value" in the order set, for its last transfer (a reset handle's
    // record starts again with the first option set after the reset).
    std::map<CURL*, std::vector<std::string>> options();
    // "remove <handle>", "cleanup <handle>" and "reset <handle>" in call order.
    std::vector<std::string> events();
    int wakeups();
    // Waits until more than `count` wake-ups have been made.
    void wait_for_wakeups_above(int count);
    // While set, CURLOPT_PINNEDPUBLICKEY is refused with CURLE_UNKNOWN_OPTION.
    void refuse_pinning(bool refuse);
    // While set, CURLINFO_PRIMARY_IP yields an empty text.
    void hide_peer_address(bool hide);

    // Used by the recording entry points.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<CURL*, std::vector<std::string>> options_;
    std::set<CURL*> reset_;  // reset since their last option
    std::vector<std::string> events_;
    int wakeups_ = 0;
    bool refuse_pinning_ = false;
    bool hide_peer_address_ = false;

private:
    Recorder() = default;
};

}  // namespace velmora::net::testing
