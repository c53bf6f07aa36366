// Test servers for the network queue's transfer tests.

#include "TestServers.h"
#include "TestSockets.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace velmora::net::testing {

using namespace std::chrono_literals;

// ---- Gate -----------------------------------------------------------------------------------

void Gate::open() {
    // The gate stays open once opened, as nothing sets open_ back to false, so later calls of
    // wait() return at once. Both kinds of waiter sleep on the same condition variable, hence
    // notify_all.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

void Gate::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The arrival is counted before the wait, and also when the gate is already open. Waiting
    // handlers share changed_ with the test's wait_for_arrivals(), which this notification wakes.
    ++arrivals_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return open_; });
}

void Gate::wait_for_arrivals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // arrivals_ counts every call of wait() so far and does not go down when handlers leave, so
    // `count` is a running total, not the number blocked now. A timeout returns just like success.
    changed_.wait_for(lock, 30s, [&] { return arrivals_ >= count; });
}

// ---- HTTP servers ---------------------------------------------------------------------------

namespace {

// Sums the requests of all servers in the process. Its destructor prints the total when static
// objects are destroyed at program exit.
struct ServedCount {
    std::atomic<int> total{0};
    ~ServedCount() { std::printf("local servers answered %d requests\n", total.load()); }
} served_count;

}  // namespace

HttpServer::HttpServer() : HttpServer(std::make_unique<httplib::Server>(), "http") {}

HttpServer::HttpServer(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
    // A handler blocked in a Gate occupies a worker for as long as it waits, so the pool must be
    // larger than the number of handlers a test holds back at one time.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The logger runs on the worker threads, so both counters are atomic.
    server_->set_logger([this](const httplib::Request&, const httplib::Response&) {
        ++served_;
        ++served_count.total;
    });
    // The port is bound here and not in start(), so port() and url() already give usable values
    // while the test is still setting its routes.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind a test server");
    }
    // Clients are sent straight to this server unless a derived class calls show_port() later.
    shown_port_ = port_;
}

void HttpServer::start() {
    // listen_after_bind() blocks until the server is stopped, so it needs a thread of its own.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

HttpServer::~HttpServer() {
    // stop() has to come before join(), since it is what ends listen_after_bind(). A server that
    // was not started has no joinable thread.
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The base is initialised first and takes just the server out of `material`; the two strings are
// still intact when the members copy them.
HttpsServer::HttpsServer(TlsMaterial material)
    : HttpServer(std::move(material.server), "https"), ca_file(material.ca_file), pin(material.pin) {}

std::string HttpServer::url(const std::string& path) const { return url_at("127.0.0.1", path); }

std::string HttpServer::url_at(const std::string& host, const std::string& path) const {
    return scheme_ + "://" + host + ":" + std::to_string(shown_port_) + path;
}

// ---- Raw socket servers ---------------------------------------------------------------------

int closed_port() {
    int port = 0;
    // Listening makes the system pick a free port and store it in `port`; closing the listener at
    // once leaves that port with nobody behind it.
    close_socket(listen_on_loopback(port));
    return port;
}

// port_ must be declared before listener_: members are initialised in declaration order, and
// listen_on_loopback() writes the real port into port_, which a later port_(0) would wipe out.
RawServer::RawServer(Mode mode) : mode_(mode), port_(0), listener_(listen_on_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    // Stopping the listener makes accept_connection() return no_socket, which ends serve(). In
    // HOLD mode the join also waits for the current client to close or for its receive timeout.
    stop_listening(listener_);
    thread_.join();
}

std::string RawServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

// Serves one connection at a time; further clients wait in the listener's backlog until the
// current one is closed.
void RawServer::serve() {
    for (;;) {
        const Socket connection = accept_connection(listener_);
        if (connection == no_socket) {
            return;
        }
        set_receive_timeout(connection, 30);  // a failing test still ends
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends a request head. The whole text is searched each
        // time, so a terminator split across two reads is still found. If the client closes or the
        // timeout strikes, the answer is sent anyway.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const long n = receive_some(connection, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        // 1 << 20 is 1048576, so the single header value is one megabyte long. No body follows,
        // and the connection is closed in the orderly way.
        if (mode_ == Mode::OVERSIZED_HEADER) {
            send_all(connection, "HTTP/1.1 200 OK\r\nX-Oversized: " + std::string(1 << 20, 'h') + "\r\n\r\n");
            close_socket(connection);
            continue;
        }
        // The head promises 100000 bytes but 1000 follow, so the client is left waiting for 99000
        // more and cannot take the transfer as complete.
        send_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n");
        send_all(connection, std::string(1000, 'x'));
        if (mode_ == Mode::RESET) {
            // Let the client read the head first; a reset discards data it has not read yet.
            std::this_thread::sleep_for(200ms);
            reset_on_close(connection);  // in the middle of the announced body
        } else {
            // HOLD sends nothing more and discards whatever arrives. The loop ends when the client
            // closes, or with an error once 30 seconds pass without data.
            while (receive_some(connection, buffer, sizeof buffer) > 0) {
            }
        }
        // In RESET mode this close is what sends the reset; reset_on_close() merely prepared the
        // socket for it.
        close_socket(connection);
    }
}

// The thread starts in the constructor's body, when all members exist. This matters because
// mutex_, changed_ and connections_ are declared after thread_ and serve() uses them.
SilentServer::SilentServer() : listener_(listen_on_loopback(port_, 64)) {
    thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
    stop_listening(listener_);
    // After the join no other thread touches connections_, so the loop below needs no lock. The
    // sockets stay open until here, which keeps clients waiting for an answer.
    thread_.join();
    for (const Socket connection : connections_) {
        close_socket(connection);
    }
}

std::string SilentServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void SilentServer::serve() {
    for (;;) {
        const Socket connection = accept_connection(listener_);
        if (connection == no_socket) {
            return;
        }
        // The lock is taken after accept_connection() has returned; held during that blocking
        // call, it would stall accepted() and wait_for_accepted().
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
        changed_.notify_all();
    }
}

int SilentServer::accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
}

bool SilentServer::wait_for_accepted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if 30 seconds pass first. Connections are not removed from the list when a
    // client leaves, so the count does not fall.
    return changed_.wait_for(lock, 30s, [&] { return static_cast<int>(connections_.size()) >= count; });
}

BlackHole::BlackHole() : listener_(listen_on_loopback(port_, 0)) {
    // Nothing ever accepts, so the listener's queue fills with the first connections; from then
    // on the system drops every further connection attempt without an answer. Connect until one
    // attempt hangs.
    for (int attempt = 0; attempt < 16; ++attempt) {
        bool hangs = false;
        // The socket is kept whether or not the attempt hung, because closing it could free a
        // place in the queue. Each attempt is given 500 ms to be answered.
        fillers_.push_back(connect_without_waiting(port_, 500, hangs));
        if (hangs) {
            return;  // the queue is full
        }
    }
    throw std::runtime_error("the black hole's listener kept accepting connections");
}

BlackHole::~BlackHole() {
    // The fillers had to stay open as long as the object lived, to keep the queue full.
    for (const Socket fd : fillers_) {
        close_socket(fd);
    }
    close_socket(listener_);
}

std::string BlackHole::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

// ---- Recording table ------------------------------------------------------------------------

namespace {

const char* option_name(CURLoption option) {
    switch (option) {
#define VELMORA_NAME(o) \
    case o:             \
        return #o;
        VELMORA_NAME(CURLOPT_HTTP_VERSION)
        VELMORA_NAME(CURLOPT_ERRORBUFFER)
        VELMORA_NAME(CURLOPT_USERAGENT)
        VELMORA_NAME(CURLOPT_LOW_SPEED_TIME)
        VELMORA_NAME(CURLOPT_LOW_SPEED_LIMIT)
        VELMORA_NAME(CURLOPT_FOLLOWLOCATION)
        VELMORA_NAME(CURLOPT_MAXREDIRS)
        VELMORA_NAME(CURLOPT_CONNECTTIMEOUT_MS)
        VELMORA_NAME(CURLOPT_WRITEFUNCTION)
        VELMORA_NAME(CURLOPT_XFERINFOFUNCTION)
        VELMORA_NAME(CURLOPT_NOPROGRESS)
        VELMORA_NAME(CURLOPT_HEADERFUNCTION)
        VELMORA_NAME(CURLOPT_HEADERDATA)
        VELMORA_NAME(CURLOPT_URL)
        VELMORA_NAME(CURLOPT_PROTOCOLS)
        VELMORA_NAME(CURLOPT_REDIR_PROTOCOLS)
        VELMORA_NAME(CURLOPT_WRITEDATA)
        VELMORA_NAME(CURLOPT_XFERINFODATA)
        VELMORA_NAME(CURLOPT_PRIVATE)
        VELMORA_NAME(CURLOPT_IPRESOLVE)
        VELMORA_NAME(CURLOPT_ACCEPT_ENCODING)
        VELMORA_NAME(CURLOPT_COOKIEFILE)
        VELMORA_NAME(CURLOPT_CAINFO)
        VELMORA_NAME(CURLOPT_PINNEDPUBLICKEY)
        VELMORA_NAME(CURLOPT_COOKIELIST)
        VELMORA_NAME(CURLOPT_TIMEOUT_MS)
        VELMORA_NAME(CURLOPT_HTTPHEADER)
        VELMORA_NAME(CURLOPT_RESUME_FROM_LARGE)
        VELMORA_NAME(CURLOPT_UPLOAD)
        VELMORA_NAME(CURLOPT_CUSTOMREQUEST)
        VELMORA_NAME(CURLOPT_SEEKDATA)
        VELMORA_NAME(CURLOPT_SEEKFUNCTION)
        VELMORA_NAME(CURLOPT_READDATA)
        VELMORA_NAME(CURLOPT_READFUNCTION)
        VELMORA_NAME(CURLOPT_INFILESIZE)
        VELMORA_NAME(CURLOPT_SSL_OPTIONS)
        VELMORA_NAME(CURLOPT_PREREQFUNCTION)
        VELMORA_NAME(CURLOPT_PREREQDATA)
#undef VELMORA_NAME
    default:
        return "CURLOPT_?";
    }
}

// Lists the pointer options whose value may be read as a C string. Other pointers, such as buffers
// and user data, must not be read that way and are recorded as "pointer"; a newly used text option
// has to be added here to show its value.
bool is_text_option(CURLoption option) {
    switch (option) {
    case CURLOPT_USERAGENT:
    case CURLOPT_URL:
    case CURLOPT_ACCEPT_ENCODING:
    case CURLOPT_COOKIEFILE:
    case CURLOPT_CAINFO:
    case CURLOPT_PINNEDPUBLICKEY:
    case CURLOPT_COOKIELIST:
    case CURLOPT_CUSTOMREQUEST:
        return true;
    default:
        return false;
    }
}

void record_option(CURL* easy, CURLoption option, const std::string& value) {
    Recorder& recorder = Recorder::instance();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    if (recorder.reset_.erase(easy) > 0) {
        recorder.options_[easy].clear();  // the first option of the handle's next transfer
    }
    recorder.options_[easy].push_back(std::string(option_name(option)) + "=" + value);
}

// Stands in for curl_easy_setopt. libcurl numbers its options by argument type: below 10000 a
// long, from 10000 a pointer, from 20000 a function, from 30000 a curl_off_t. CURLOPT_URL is
// 10002, so it takes the pointer branch. The argument must be read with its exact type, as va_arg
// cannot check it.
CURLcode recording_setopt(CURL* easy, CURLoption option, ...) {
    va_list arguments;
    va_start(arguments, option);
    CURLcode result = CURLE_OK;
    const int kind = static_cast<int>(option);
    if (kind < CURLOPTTYPE_OBJECTPOINT) {
        const long value = va_arg(arguments, long);
        record_option(easy, option, std::to_string(value));
        result = curl_easy_setopt(easy, option, value);
    } else if (kind < CURLOPTTYPE_FUNCTIONPOINT) {
        void* value = va_arg(arguments, void*);
        std::string shown = "pointer";
        if (is_text_option(option)) {
            // A null value resets an option in libcurl; it is shown as "(null)" because a
            // std::string cannot be built from a null pointer.
            shown = value == nullptr ? "(null)" : static_cast<const char*>(value);
        } else if (option == CURLOPT_HTTPHEADER) {
            shown.clear();
            // Joins the header lines with bars: "A: 1" and "B: 2" are recorded as "A: 1|B: 2", and
            // a null list as an empty value.
            for (auto* entry = static_cast<curl_slist*>(value); entry != nullptr; entry = entry->next) {
                shown += std::string(shown.empty() ? "" : "|") + entry->data;
            }
        }
        // Recorded before the refusal is decided, so a refused pin still appears among the
        // options.
        record_option(easy, option, shown);
        bool refuse = false;
        {
            // The lock is confined to this block: record_option() takes the same non-recursive
            // mutex, and libcurl is called without holding it.
            std::lock_guard<std::mutex> lock(Recorder::instance().mutex);
            refuse = option == CURLOPT_PINNEDPUBLICKEY && Recorder::instance().refuse_pinning_;
        }
        result = refuse ? CURLE_UNKNOWN_OPTION : curl_easy_setopt(easy, option, value);
    } else if (kind < CURLOPTTYPE_OFF_T) {
        using Function = void (*)();
        // Any function pointer is read and passed on as one generic type; libcurl converts it back
        // to the type that belongs to the option.
        Function value = va_arg(arguments, Function);
        record_option(easy, option, "function");
        result = curl_easy_setopt(easy, option, value);
    } else {
        const curl_off_t value = va_arg(arguments, curl_off_t);
        record_option(easy, option, std::to_string(value));
        result = curl_easy_setopt(easy, option, value);
    }
    va_end(arguments);
    return result;
}

CURLcode recording_getinfo(CURL* easy, CURLINFO info, ...) {
    va_list arguments;
    va_start(arguments, info);
    // Every CURLINFO request takes a pointer to its result, so one void* fits them all and can be
    // forwarded unchanged.
    void* out = va_arg(arguments, void*);
    va_end(arguments);
    bool hide = false;
    {
        std::lock_guard<std::mutex> lock(Recorder::instance().mutex);
        hide = info == CURLINFO_PRIMARY_IP && Recorder::instance().hide_peer_address_;
    }
    if (hide) {
        // The caller keeps a pointer to this text after the return, so the array must be static.
        static char empty[] = "";
        *static_cast<char**>(out) = empty;
        return CURLE_OK;
    }
    return curl_easy_getinfo(easy, info, out);
}

// The same handle gives the same text in "remove" and "cleanup" entries, so a test can pair the
// two.
std::string handle_text(const void* handle) {
    std::ostringstream text;
    text << handle;
    return text.str();
}

CURLMcode recording_remove_handle(CURLM* multi, CURL* easy) {
    {
        Recorder& recorder = Recorder::instance();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // The inner block releases the mutex before libcurl is called.
        recorder.events_.push_back("remove " + handle_text(easy));
    }
    return curl_multi_remove_handle(multi, easy);
}

void recording_easy_cleanup(CURL* easy) {
    {
        Recorder& recorder = Recorder::instance();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // Recorded before the release: once freed, the address may be given to a new handle, whose
        // entries could then come before this one.
        recorder.events_.push_back("cleanup " + handle_text(easy));
    }
    curl_easy_cleanup(easy);
}

void recording_easy_reset(CURL* easy) {
    {
        Recorder& recorder = Recorder::instance();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.events_.push_back("reset " + handle_text(easy));
        recorder.reset_.insert(easy);
    }
    curl_easy_reset(easy);
}

CURLMcode recording_wakeup(CURLM* multi) {
    {
        Recorder& recorder = Recorder::instance();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // Counted before the call is forwarded, so a thread in wait_for_wakeups_above() may go on
        // slightly before libcurl has been woken.
        ++recorder.wakeups_;
        recorder.changed.notify_all();
    }
    return curl_multi_wakeup(multi);
}

}  // namespace

Recorder& Recorder::instance() {
    static Recorder recorder;
    return recorder;
}

const NetBindings& Recorder::bindings() {
    static const NetBindings table = [] {
        NetBindings made = platform_bindings();
        made.easy_setopt = &recording_setopt;
        made.easy_getinfo = &recording_getinfo;
        made.multi_remove_handle = &recording_remove_handle;
        made.easy_cleanup = &recording_easy_cleanup;
        made.easy_reset = &recording_easy_reset;
        made.multi_wakeup = &recording_wakeup;
        return made;
    }();
    return table;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    options_.clear();
    reset_.clear();
    events_.clear();
    wakeups_ = 0;
    refuse_pinning_ = false;
    hide_peer_address_ = false;
}

std::map<CURL*, std::vector<std::string>> Recorder::options() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy made under the lock, so the test can examine it while transfers go on
    // recording.
    return options_;
}

std::vector<std::string> Recorder::events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events_;
}

int Recorder::wakeups() {
    std::lock_guard<std::mutex> lock(mutex);
    return wakeups_;
}

void Recorder::wait_for_wakeups_above(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    // Read wakeups() first, then act, then wait with that number: after reading 3, the wait ends
    // at 4, even if the fourth wake-up came before the wait began. A timeout is not reported.
    changed.wait_for(lock, 30s, [&] { return wakeups_ > count; });
}

void Recorder::hide_peer_address(bool hide) {
    std::lock_guard<std::mutex> lock(mutex);
    hide_peer_address_ = hide;
}

void Recorder::refuse_pinning(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex);
    refuse_pinning_ = refuse;
}

}  // namespace velmora::net::testing
