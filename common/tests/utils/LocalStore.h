#pragma once

// A local stand-in for the reporting service: an HTTP server on 127.0.0.1 (any free port) that
// records every request it receives and answers with a configurable responder (by default
// 200 with {"id":"..."}). Every event posted to a store address must pass the service's event
// schema (EventSchema.h): when it is destroyed, each problem is a failure of the running test.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

// On Windows cpp-httplib includes <windows.h>, whose OPTIONAL macro (an annotation that
// expands to nothing) would hide an enumerator of the serialization headers.
#undef OPTIONAL

namespace velmora::testing {

class LocalStore {
public:
    struct Received {
        std::string method;
        std::string path;
        httplib::Headers headers;  // names compared without regard to case
        std::string body;

        // The values of every header named name.
        std::vector<std::string> header_values(const std::string& name) const;
    };
    using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

    LocalStore();
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // The store address of a project under base_url().
    std::string store_url(const std::string& project = "1234567") const;

    void respond(Responder responder);
    std::vector<Received> received() const;

private:
    void handle(const httplib::Request& request, httplib::Response& response);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<Received> received_;
};

// The one event a reporting program sent to a store, and its document.
struct ReportedEvent {
    LocalStore::Received request;
    Json::Value body;
};

// What every reporting program's test expects of the store after its one report: exactly one
// request, at the store address of `project`, whose body is a JSON event with the message
// "<culprit> <text>" and `breadcrumbs` breadcrumbs. Each difference is a failure of the running
// test; the event for the caller's own checks, or none when there was not exactly one request
// or its body is no JSON.
std::optional<ReportedEvent> expect_one_event(const LocalStore& store, const std::string& project,
                                              const std::string& text, Json::ArrayIndex breadcrumbs);

}  // namespace velmora::testing
