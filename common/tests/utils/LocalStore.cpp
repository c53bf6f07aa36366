/*
 * Runs an HTTP server on its own thread, records the requests it handles and lets the current
 * responder answer them. One mutex guards the recorded requests and the responder, which the
 * server's threads share with the test. Event bodies are checked against the schema only at
 * destruction, so a bad event shows up when the store goes away, not when it is posted.
 */
#include "LocalStore.h"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "EventSchema.h"

namespace velmora::testing {

std::vector<std::string> LocalStore::Received::header_values(const std::string& name) const {
    std::vector<std::string> values;
    // Headers is a multimap, so a repeated header gives several values; a name that is absent
    // gives an empty vector.
    const auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it) {
        values.push_back(it->second);
    }
    return values;
}

LocalStore::LocalStore()
    : responder_([](const httplib::Request&, httplib::Response& response) {
          response.status = 200;
          response.set_content(R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0"})", "application/json");
      }) {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    // The pattern matches any path, so a request to a wrong address is recorded too and a test can
    // see it.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    // Binding happens here rather than on the thread, so port_ is known once the constructor
    // returns. A failure throws before the thread exists, leaving none to join.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("LocalStore: cannot listen on 127.0.0.1");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

LocalStore::~LocalStore() {
    // stop() makes listen_after_bind() return, without which join() would wait forever. After the
    // join no handler runs, so received_ is read without the lock.
    server_.stop();
    thread_.join();
    for (const Received& request : received_) {
        if (request.method == "POST" && is_store_path(request.path)) {
            for (const std::string& problem : event_schema_problems(request.body)) {
                ADD_FAILURE() << "event posted to " << request.path << " fails the schema: " << problem;
            }
        }
    }
}

std::string LocalStore::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LocalStore::store_url(const std::string& project) const {
    return base_url() + "/api/" + project + "/store/";
}

void LocalStore::respond(Responder responder) {
    const std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<LocalStore::Received> LocalStore::received() const {
    const std::lock_guard lock(mutex_);
    return received_;
}

void LocalStore::handle(const httplib::Request& request, httplib::Response& response) {
    Responder responder;
    {
        const std::lock_guard lock(mutex_);
        received_.push_back({request.method, request.path, request.headers, request.body});
        responder = responder_;
    }
    // Called on a copy outside the lock, so a responder may block or call received() and
    // respond(). The request is recorded by then, so a client that has its answer finds it there.
    responder(request, response);
}

std::optional<ReportedEvent> expect_one_event(const LocalStore& store, const std::string& project,
                                              const std::string& text, Json::ArrayIndex breadcrumbs) {
    const std::vector<LocalStore::Received> received = store.received();
    EXPECT_EQ(received.size(), 1u) << "requests at the store";
    // EXPECT_EQ does not end the function, so this return protects the access to received[0].
    if (received.size() != 1) return std::nullopt;
    ReportedEvent event{received[0], {}};
    EXPECT_EQ(event.request.path, "/api/" + project + "/store/");
    const std::string& body = event.request.body;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(body.data(), body.data() + body.size(), &event.body, &errors)) {
        ADD_FAILURE() << "the event is no JSON: " << errors << "\n" << body;
        return std::nullopt;
    }
    // With culprit "run" and text "failed" the message must be "run failed". A missing member
    // reads as null, thus as "" or size 0, so an event without breadcrumbs meets an expected count
    // of 0.
    EXPECT_EQ(event.body["message"].asString(), event.body["culprit"].asString() + " " + text);
    EXPECT_EQ(event.body["breadcrumbs"]["values"].size(), breadcrumbs);
    return event;
}

}  // namespace velmora::testing
