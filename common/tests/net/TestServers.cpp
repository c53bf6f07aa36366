// Test servers for the network queue's transfer tests.

#include "TestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "logging/LogSystem.h"
#include "logging/ReportClient.h"
#include "utils/SentryDocuments.h"

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace velmora::net::testing {

using namespace std::chrono_literals;

// ---- Gate -----------------------------------------------------------------------------------

void Gate::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

void Gate::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return open_; });
}

void Gate::wait_for_arrivals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return arrivals_ >= count; });
}

// ---- HTTP servers ---------------------------------------------------------------------------

HttpServer::HttpServer() : HttpServer(std::make_unique<httplib::Server>(), "http") {}

HttpServer::HttpServer(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind a test server");
    }
}

void HttpServer::start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

HttpServer::~HttpServer() {
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string HttpServer::url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {

struct Credentials {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

Credentials make_credentials() {
    Credentials made;
    made.key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, made.key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(certificate, made.key, EVP_sha256());
    made.certificate = certificate;
    return made;
}

std::string pin_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    unsigned char text[64] = {};
    const int written = EVP_EncodeBlock(text, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(written));
}

TlsMaterial make_tls_material(const std::filesystem::path& folder) {
    TlsMaterial material;
    Credentials credentials = make_credentials();
    material.pin = pin_of(credentials.key);
    material.ca_file = (folder / "ca.pem").string();
    FILE* file = std::fopen(material.ca_file.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write the test certificate");
    }
    PEM_write_X509(file, credentials.certificate);
    std::fclose(file);
    material.server = std::make_unique<httplib::SSLServer>(credentials.certificate, credentials.key);
    X509_free(credentials.certificate);
    EVP_PKEY_free(credentials.key);
    return material;
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& folder) : HttpsServer(make_tls_material(folder)) {}

HttpsServer::HttpsServer(TlsMaterial material)
    : HttpServer(std::move(material.server), "https"), ca_file(material.ca_file), pin(material.pin) {}

// ---- Raw socket servers ---------------------------------------------------------------------

namespace {

int listen_on_loopback(int& port, int backlog = 16) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

int closed_port() {
    int port = 0;
    const int fd = listen_on_loopback(port);
    ::close(fd);
    return port;
}

RawServer::RawServer(Mode mode) : mode_(mode), port_(0), listener_(listen_on_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
}

std::string RawServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::serve() {
    for (;;) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        timeval patience{30, 0};  // a failing test still ends
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        if (mode_ == Mode::OVERSIZED_HEADER) {
            const std::string head = "HTTP/1.1 200 OK\r\nX-Oversized: " + std::string(1 << 20, 'h') + "\r\n\r\n";
            ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
            ::close(connection);
            continue;
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n";
        const std::string part(1000, 'x');
        ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
        ::send(connection, part.data(), part.size(), MSG_NOSIGNAL);
        if (mode_ == Mode::RESET) {
            // Let the client read the head first; a reset discards data it has not read yet.
            std::this_thread::sleep_for(200ms);
            linger reset{1, 0};  // close with a reset, in the middle of the announced body
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
            while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
            }
        }
        ::close(connection);
    }
}

SilentServer::SilentServer() : listener_(listen_on_loopback(port_, 64)) {
    thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (const int connection : connections_) {
        ::close(connection);
    }
}

std::string SilentServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void SilentServer::serve() {
    for (;;) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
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
    return changed_.wait_for(lock, 30s, [&] { return static_cast<int>(connections_.size()) >= count; });
}

BlackHole::BlackHole() : listener_(listen_on_loopback(port_, 0)) {
    // Nothing ever accepts, so the listener's queue fills with the first connections; from then
    // on the system drops every further connection attempt without an answer. Connect until one
    // attempt hangs.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            continue;
        }
        pollfd wait{fd, POLLOUT, 0};
        if (::poll(&wait, 1, 500) == 0) {
            return;  // this attempt hangs: the queue is full
        }
    }
    throw std::runtime_error("the black hole's listener kept accepting connections");
}

BlackHole::~BlackHole() {
    for (const int fd : fillers_) {
        ::close(fd);
    }
    ::close(listener_);
}

std::string BlackHole::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// ---- Log capture ----------------------------------------------------------------------------

namespace {

class CaptureClient final : public logging::ReportClient {
public:
    void add_breadcrumb(logging::ReportBreadcrumb&& breadcrumb) override {
        LogCapture::instance().add("breadcrumb", breadcrumb.category + "|" + breadcrumb.type + "|" + breadcrumb.message);
    }

    void report(std::string_view text) override {
        LogCapture::instance().add("report", std::string(text));
        LogCapture::instance().run_report_hook();
    }
} capture_client;

}  // namespace

LogCapture& LogCapture::instance() {
    static LogCapture* capture = [] {
        auto* made = new LogCapture();
        logging::log_system->set_sink([made](std::string_view text) { made->add("line", std::string(text)); });
        std::lock_guard<std::mutex> lock(logging::current_client_mutex);
        logging::current_client = &capture_client;
        return made;
    }();
    return *capture;
}

void LogCapture::add(const std::string& kind, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({kind, std::move(text)});
}

void LogCapture::set_report_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_hook_ = std::move(hook);
}

void LogCapture::run_report_hook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = report_hook_;
    }
    if (hook) {
        hook();
    }
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

std::vector<CapturedLog> LogCapture::entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> LogCapture::find(const std::string& kind, const std::string& part) {
    std::vector<std::string> found;
    for (const CapturedLog& entry : entries()) {
        if (entry.kind == kind && entry.text.find(part) != std::string::npos) {
            found.push_back(entry.text);
        }
    }
    return found;
}

std::vector<std::string> LogCapture::messages(const std::string& kind, const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& text : find(kind, part)) {
        const size_t end = text.find("] ");
        found.push_back(end == std::string::npos ? text : text.substr(end + 2));
    }
    return found;
}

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
#undef VELMORA_NAME
        default:
            return "CURLOPT_?";
    }
}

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
    recorder.options_[easy].push_back(std::string(option_name(option)) + "=" + value);
}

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
            shown = value == nullptr ? "(null)" : static_cast<const char*>(value);
        } else if (option == CURLOPT_HTTPHEADER) {
            shown.clear();
            for (auto* entry = static_cast<curl_slist*>(value); entry != nullptr; entry = entry->next) {
                shown += std::string(shown.empty() ? "" : "|") + entry->data;
            }
        }
        record_option(easy, option, shown);
        bool refuse = false;
        {
            std::lock_guard<std::mutex> lock(Recorder::instance().mutex);
            refuse = option == CURLOPT_PINNEDPUBLICKEY && Recorder::instance().refuse_pinning_;
        }
        result = refuse ? CURLE_UNKNOWN_OPTION : curl_easy_setopt(easy, option, value);
    } else if (kind < CURLOPTTYPE_OFF_T) {
        using Function = void (*)();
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
    void* out = va_arg(arguments, void*);
    va_end(arguments);
    bool hide = false;
    {
        std::lock_guard<std::mutex> lock(Recorder::instance().mutex);
        hide = info == CURLINFO_PRIMARY_IP && Recorder::instance().hide_peer_address_;
    }
    if (hide) {
        static char empty[] = "";
        *static_cast<char**>(out) = empty;
        return CURLE_OK;
    }
    return curl_easy_getinfo(easy, info, out);
}

std::string handle_text(const void* handle) {
    std::ostringstream text;
    text << handle;
    return text.str();
}

CURLMcode recording_remove_handle(CURLM* multi, CURL* easy) {
    {
        Recorder& recorder = Recorder::instance();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.events_.push_back("remove " + handle_text(easy));
    }
    return curl_multi_remove_handle(multi, easy);
}

void recording_easy_cleanup(CURL* easy) {
    {
        Recorder& recorder = Recorder::instance();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.events_.push_back("cleanup " + handle_text(easy));
    }
    curl_easy_cleanup(easy);
}

CURLMcode recording_wakeup(CURLM* multi) {
    {
        Recorder& recorder = Recorder::instance();
        std::lock_guard<std::mutex> lock(recorder.mutex);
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
        made.multi_wakeup = &recording_wakeup;
        return made;
    }();
    return table;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    options_.clear();
    events_.clear();
    wakeups_ = 0;
    refuse_pinning_ = false;
    hide_peer_address_ = false;
}

std::map<CURL*, std::vector<std::string>> Recorder::options() {
    std::lock_guard<std::mutex> lock(mutex);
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
