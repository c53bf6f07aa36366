// Transfer tests of the network queue against local servers.
//
// Every server runs on 127.0.0.1 inside the test process. Waits are bounded generously (a
// failing test ends instead of hanging) but nothing asserts on elapsed time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestServers.h"
#include "support/LogCapture.h"
#include "velmora/net/NetBindings.h"
#include "velmora/net/NetQueue.h"
#include "internal/NetQueuePrivate.h"
#include "velmora/net/NetRequest.h"
#include "support/TempDir.h"

// <arpa/nameser_compat.h>, which cpp-httplib pulls in, defines DELETE as a macro.
#undef DELETE

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::HttpServer;
using testing::HttpsServer;
using velmora::testing::LogCapture;
using testing::Recorder;

constexpr auto bound = 30s;  // generous: only so that a failing test ends

// A handler that answers from a script and remembers what it saw. Its operations run on the
// worker thread; the test reads the record after the request's completion.
class ScriptedHandler : public NetHandler {
public:
    // A copy of the response at the moment of a call, since the queue goes on changing the
    // original.
    struct Seen {
        NetResult result;
        std::int32_t status;
        std::string error;
    };

    // By default no verdict, so the result stays as the queue classified it.
    explicit ScriptedHandler(std::vector<NetFinalize> verdicts = {static_cast<NetFinalize>(99)})
        : verdicts_(std::move(verdicts)) {}

    // Notes the response as it stands, picks the verdict, then runs the hook. The verdict is fixed
    // before the hook, so a hook that submits, blocks or takes long does not alter what is
    // returned.
    NetFinalize finalize(NetRequest& request) override {
        finalized.push_back({request.response.result, request.response.status, request.response.error});
        // The call's number selects the entry and the last entry repeats: with {RETRY, FINALIZED}
        // the first call gives RETRY and every later one FINALIZED. The script must not be empty,
        // as the index would then fall below zero.
        const NetFinalize verdict = verdicts_[std::min(finalized.size(), verdicts_.size()) - 1];
        if (on_finalize) {
            on_finalize(request);
        }
        return verdict;
    }
    // The chunk is recorded even when it is then refused. A return value other than 0 refuses it.
    std::int32_t write(NetRequest& request, const char* data, std::size_t size) override {
        body.append(data, size);
        during.push_back({request.response.result, request.response.status, {}});
        // The abort goes through the request's flag while the chunk itself is accepted, so that
        // the transfer ends as aborted and not as a failed write.
        if (abort_on_write) {
            request.abort_requested.exchange(1);
        }
        return reject_write ? 1 : 0;
    }
    void progress(NetRequest&, std::int64_t now, std::int64_t total) override {
        ++progress_calls;
        last_now = now;
        last_total = total;
    }

    // Set these switches and the hook before the request is submitted: the worker reads them
    // without a lock.
    bool reject_write = false;
    bool abort_on_write = false;
    std::function<void(NetRequest&)> on_finalize;

    // One entry for each finalize call, so the size tells how many attempts were brought to an
    // end.
    std::vector<Seen> finalized;
    std::vector<Seen> during;  // at each body chunk
    // Not cleared between attempts, so a retried request leaves the bodies of all its attempts
    // here, one behind the other.
    std::string body;
    int progress_calls = 0;
    std::int64_t last_now = 0;
    std::int64_t last_total = 0;

private:
    std::vector<NetFinalize> verdicts_;
};

// A request with the handler and the future the test watches. Despite the name it has not been
// submitted yet.
struct Submitted {
    std::shared_ptr<NetRequest> request;
    std::shared_ptr<ScriptedHandler> handler;
    std::future<void> done;
};

// Builds the request without submitting it, so that the caller can still fill in method, headers
// or limits and then hand it to a queue. With no handler given, none is set on the request.
Submitted make_request(const std::string& url, std::shared_ptr<ScriptedHandler> handler = nullptr) {
    Submitted made{NetRequest::create(url), std::move(handler), {}};
    if (made.handler) {
        made.request->set_handler(made.handler);
    }
    // A promise gives out its future once only, so it is taken here and kept with the request.
    made.done = made.request->completion.get_future();
    return made;
}

// Waits for the completion. Once this is true, the response and the handler's records may be read
// without a lock, since the worker wrote them before it fulfilled the promise. Waiting does not
// use the future up, so a test may look at it again.
bool finished(Submitted& submitted) { return submitted.done.wait_for(bound) == std::future_status::ready; }

// The recorder's bindings are passed where a test needs to see the queue's libcurl calls, the
// options it set or its wakeups. The agent is a fixed text that the tests expect back from the
// server.
NetQueueSettings settings_with(std::int32_t max_parallel, const NetBindings* bindings = nullptr) {
    NetQueueSettings settings;
    settings.max_parallel = max_parallel;
    settings.default_user_agent = "velmora-test-agent/2";
    settings.bindings = bindings;
    return settings;
}

// A partial match in one text is enough. An empty list contains nothing.
bool contains(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

class NetQueueTest : public velmora::testing::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        // The log capture and the recorder serve the whole program, so what the test before left
        // in them has to go first.
        log().clear();
        Recorder::instance().clear();
    }
    void TearDown() override {
        // A hook captures local variables of its test by reference, and these are gone by now.
        log().set_report_hook(nullptr);
        TempDir::TearDown();
    }
    static LogCapture& log() { return LogCapture::program_wide(); }

    // The statement with that message was made as a breadcrumb of the network category: a log
    // line and a breadcrumb of the same text.
    static void expect_breadcrumb(const std::string& message) {
        // messages() yields the bare texts, while find() yields whole entries, with the header or
        // the breadcrumb's category in front.
        EXPECT_TRUE(contains(log().messages("line", message), message)) << message;
        EXPECT_TRUE(contains(log().find("breadcrumb", "network|default|"), message)) << message;
    }
    // A log line and nothing else: neither a breadcrumb nor an error report may carry the text.
    static void expect_plain(const std::string& message) {
        EXPECT_TRUE(contains(log().messages("line", message), message)) << message;
        EXPECT_FALSE(contains(log().find("breadcrumb", message), message)) << message;
        EXPECT_FALSE(contains(log().find("report", message), message)) << message;
    }
    // Looks at lines and breadcrumbs. Error reports are not covered by this check.
    static void expect_absent(const std::string& message) {
        EXPECT_TRUE(log().find("line", message).empty()) << message;
        EXPECT_TRUE(log().find("breadcrumb", message).empty()) << message;
    }
};

// ---- The worker -----------------------------------------------------------------------------

TEST_F(NetQueueTest, RunsRequestsAndWakesAnIdleWorkerAtOnce) {
    // The server is declared before the queue, here and in the tests below, so the queue is
    // destroyed first and its last transfers still find a server.
    HttpServer http;
    http.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello there", "text/plain");
    });
    http.start();
    NetQueue queue(settings_with(4));

    auto first = make_request(http.url("/hello"), std::make_shared<ScriptedHandler>());
    queue.submit(first.request);
    ASSERT_TRUE(finished(first));
    EXPECT_EQ(first.request->response.result, NetResult::SUCCESS);
    EXPECT_EQ(first.request->response.status, 200);
    EXPECT_EQ(first.handler->body, "hello there");
    // While the transfer ran, nothing had ended yet.
    ASSERT_FALSE(first.handler->during.empty());
    // The response holds these two values for as long as its transfer runs. A status of 0, seen in
    // later tests, is something else: the transfer has ended without an answer.
    EXPECT_EQ(first.handler->during.front().status, -100);
    EXPECT_EQ(first.handler->during.front().result, NetResult::NONE);
    EXPECT_GT(first.handler->progress_calls, 0);

    // The worker now sleeps on its condition for up to 30 seconds; a submission wakes it.
    auto second = make_request(http.url("/hello"));
    queue.submit(second.request);
    // Shorter than the worker's sleep of 30 seconds, so a wakeup that got lost fails here and is
    // not hidden by the worker waking up by itself.
    ASSERT_EQ(second.done.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(second.request->response.result, NetResult::SUCCESS);
    EXPECT_EQ(http.served(), 2);  // both transfers reached the server

    expect_breadcrumb("NetQueue: worker thread started.");
    expect_plain("NetQueue: Starting net action " + http.url("/hello"));
    expect_plain("NetQueue: Primary ip: 127.0.0.1, Host: 127.0.0.1");
    expect_plain("NetQueue: Action finished: " + http.url("/hello"));
    // Both requests were served by the same worker thread.
    EXPECT_EQ(log().find("line", "NetQueue: worker thread started.").size(), 1u);
    // Lines carry the queue's source file.
    EXPECT_TRUE(contains(log().find("line", "Starting net action"), "NetQueue("));
}

TEST_F(NetQueueTest, StartsInSubmissionOrderAndARetryGoesBehindTheWaitingOnes) {
    Gate first_attempt;
    HttpServer http;
    // Declared after the server and so destroyed before it: if an assertion ends the test early,
    // the gate opens while the server still exists, and its handler thread gets free. The gate
    // itself comes before the server, whose threads use it.
    Gate::Opener open_at_end{first_attempt};
    std::mutex order_mutex;
    std::vector<std::string> arrivals;
    std::atomic<int> a_attempts{0};
    http.server().Get(R"(/order/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        {
            // Server handlers run on the server's own threads, so the list they share needs a
            // lock.
            std::lock_guard<std::mutex> lock(order_mutex);
            arrivals.push_back(name);
        }
        // Only the first attempt of "a" is held at the gate. The retry must pass, and its header
        // tells the two answers apart.
        if (name == "a") {
            const int attempt = ++a_attempts;
            res.set_header("X-Attempt", std::to_string(attempt));
            if (attempt == 1) {
                first_attempt.wait();
            }
        }
        res.set_content("body of " + name, "text/plain");
    });
    http.start();
    // With one transfer at a time, the order of arrival at the server is the order in which the
    // queue started them.
    NetQueue queue(settings_with(1, &Recorder::instance().bindings()));

    auto a = make_request(http.url("/order/a"),
                          std::make_shared<ScriptedHandler>(std::vector{NetFinalize::RETRY, NetFinalize::FINALIZED}));
    auto b = make_request(http.url("/order/b"), std::make_shared<ScriptedHandler>());
    auto c = make_request(http.url("/order/c"), std::make_shared<ScriptedHandler>());
    queue.submit(a.request);
    first_attempt.wait_for_arrivals(1);  // a runs; b and c will wait behind it
    queue.submit(b.request);
    queue.submit(c.request);
    first_attempt.open();
    ASSERT_TRUE(finished(a));
    ASSERT_TRUE(finished(b));
    ASSERT_TRUE(finished(c));

    // The retry of "a" comes last: it joined the end of the waiting line, behind b and c.
    EXPECT_EQ(arrivals, (std::vector<std::string>{"a", "b", "c", "a"}));
    EXPECT_EQ(log().messages("line", "NetQueue: Starting net action "),
              (std::vector<std::string>{"NetQueue: Starting net action " + http.url("/order/a"),
                                        "NetQueue: Starting net action " + http.url("/order/b"),
                                        "NetQueue: Starting net action " + http.url("/order/c"),
                                        "NetQueue: Starting net action " + http.url("/order/a")}));
    expect_breadcrumb("NetQueue: Action should retry: " + http.url("/order/a"));

    // Both attempts were finalized; the second started from a fresh response.
    ASSERT_EQ(a.handler->finalized.size(), 2u);
    EXPECT_EQ(a.handler->finalized[0].status, 200);
    // The handler keeps the bodies of both attempts, so the text appears twice.
    EXPECT_EQ(a.handler->body, "body of abody of a");
    ASSERT_EQ(a.handler->during.size(), 2u);
    EXPECT_EQ(a.handler->during[1].status, -100);
    EXPECT_EQ(a.handler->during[1].result, NetResult::NONE);
    // The value is that of the second attempt, with the blank and the line end that came with it.
    EXPECT_EQ(a.request->response.headers.at("X-Attempt"), " 2\r\n");
    EXPECT_EQ(a.request->response.result, NetResult::SUCCESS);

    // Every transfer left the multi handle before its handle was released (cleaned up, or reset
    // for the next transfer), the retried one included.
    const std::vector<std::string> events = Recorder::instance().events();
    int releases = 0;
    std::map<std::string, bool> released;  // by handle removed from the multi handle: released since
    // An event is a kind, a blank and a handle. A removal marks its handle as not yet released;
    // every other kind counts as a release and needs that mark. Releasing a handle twice, or
    // before its removal, fails. A handle used again starts over with its next removal.
    for (const std::string& event : events) {
        const std::size_t blank = event.find(' ');
        const std::string kind = event.substr(0, blank);
        const std::string handle = event.substr(blank + 1);
        if (kind == "remove") {
            released[handle] = false;
        } else {
            ++releases;
            EXPECT_EQ(released.count(handle), 1u) << event;
            EXPECT_FALSE(released[handle]) << event;
            released[handle] = true;
        }
    }
    // Four transfers: two for a, one each for b and c.
    EXPECT_EQ(releases, 4);
}

TEST_F(NetQueueTest, VerdictsDecideTheResult) {
    HttpServer http;
    http.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // Large enough to need more than a single read, and sent with the error statuses too: the
        // handler gets the whole body whatever the status says.
        res.set_content(std::string(100000, 'b'), "text/plain");
    });
    http.start();
    NetQueue queue(settings_with(4));

    struct Case {
        int status;
        bool has_handler;
        NetFinalize verdict;
        // Before is how the queue judged the transfer, after is what remains once the verdict has
        // been applied.
        NetResult before;  // what finalize saw
        NetResult after;
        const char* statement;  // null: no verdict statement
    };
    // FINALIZED turns the 404 into a success and FAILED turns the 200 into a failure. Values
    // outside the enumeration, 7 and -1, leave the result as it was and make no statement. Without
    // a handler the status decides alone, and the verdict column of those rows is not used.
    const Case cases[] = {
        {404, true, NetFinalize::FINALIZED, NetResult::FAILED, NetResult::SUCCESS, "NetQueue: Action finalized: "},
        {200, true, NetFinalize::FAILED, NetResult::SUCCESS, NetResult::FAILED,
         "NetQueue: Action failed in finalization: "},
        {404, true, static_cast<NetFinalize>(7), NetResult::FAILED, NetResult::FAILED, nullptr},
        {200, true, static_cast<NetFinalize>(-1), NetResult::SUCCESS, NetResult::SUCCESS, nullptr},
        {200, false, NetFinalize::FINALIZED, NetResult::SUCCESS, NetResult::SUCCESS, nullptr},
        {500, false, NetFinalize::FINALIZED, NetResult::FAILED, NetResult::FAILED, nullptr},
    };
    std::vector<Submitted> submitted;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The case number makes every address different. Two rows with the same status would
        // otherwise find each other's statements in the log.
        const std::string url = http.url("/status/" + std::to_string(c.status) + "?case=" + std::to_string(i));
        submitted.push_back(
            make_request(url, c.has_handler ? std::make_shared<ScriptedHandler>(std::vector{c.verdict}) : nullptr));
        queue.submit(submitted.back().request);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Submitted& s = submitted[i];
        SCOPED_TRACE(s.request->url);
        ASSERT_TRUE(finished(s));
        EXPECT_EQ(s.request->response.status, c.status);
        EXPECT_EQ(s.request->response.result, c.after);
        // The error text belongs to failures of the transfer itself. A complete answer with status
        // 404 or 500 leaves it empty.
        EXPECT_TRUE(s.request->response.error.empty());
        expect_plain("NetQueue: Action finished: " + s.request->url);
        if (c.has_handler) {
            ASSERT_EQ(s.handler->finalized.size(), 1u);
            EXPECT_EQ(s.handler->finalized[0].result, c.before);
            EXPECT_EQ(s.handler->finalized[0].status, c.status);
            EXPECT_EQ(s.handler->body.size(), 100000u);
        }
        // Each of the three statements is either the one the row names, and then present, or it
        // must be absent. Rows that name none require all three to be absent.
        for (const char* statement : {"NetQueue: Action finalized: ", "NetQueue: Action failed in finalization: ",
                                      "NetQueue: Action should retry: "}) {
            if (c.statement != nullptr && std::string(statement) == c.statement) {
                expect_breadcrumb(statement + s.request->url);
            } else {
                expect_absent(statement + s.request->url);
            }
        }
    }
}

TEST_F(NetQueueTest, FaultsAreClassifiedAndTheWorkerGoesOn) {
    Gate never;  // opened at the end, so the slow handler lets go of its server thread
    HttpServer http;
    Gate::Opener open_at_end{never};
    http.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        never.wait();
        res.set_content("late", "text/plain");
    });
    http.server().Get("/body", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(50000, 'd'), "text/plain");
    });
    http.start();
    // Three servers that do not answer properly: the first resets the connection, the second
    // starts a body and keeps the connection open, the third sends a header that is too large.
    testing::RawServer reset(testing::RawServer::Mode::RESET);
    testing::RawServer held(testing::RawServer::Mode::HOLD);
    testing::RawServer oversized(testing::RawServer::Mode::OVERSIZED_HEADER);
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/nothing";

    // Seven requests share four places, so faults of different kinds overlap and later requests
    // take the places that failed ones leave.
    NetQueue queue(settings_with(4));

    auto refused = make_request(refused_url, std::make_shared<ScriptedHandler>());
    auto cut = make_request(reset.url("/cut"), std::make_shared<ScriptedHandler>());
    auto timed = make_request(http.url("/slow"), std::make_shared<ScriptedHandler>());
    // The handler for this path stands at a gate that stays shut during the test, so the time
    // limit is what ends the transfer.
    timed.request->timeout_ms = 300;
    auto rejected = make_request(http.url("/body"), std::make_shared<ScriptedHandler>());
    rejected.handler->reject_write = true;
    auto aborted = make_request(held.url("/stream"), std::make_shared<ScriptedHandler>());
    aborted.handler->abort_on_write = true;

    // Failures for which libcurl leaves its error buffer empty still say what they were.
    auto bad_port = make_request("http://127.0.0.1:12ab/", std::make_shared<ScriptedHandler>());
    auto huge_header = make_request(oversized.url("/head"), std::make_shared<ScriptedHandler>());

    for (Submitted* s : {&refused, &cut, &timed, &rejected, &aborted, &bad_port, &huge_header}) {
        queue.submit(s->request);
    }
    for (Submitted* s : {&refused, &cut, &timed, &rejected, &aborted, &bad_port, &huge_header}) {
        ASSERT_TRUE(finished(*s)) << s->request->url;
        ASSERT_EQ(s->handler->finalized.size(), 1u) << s->request->url;
        // The default handler's verdict changes nothing, so what finalize saw must be what the
        // request ends with.
        EXPECT_EQ(s->handler->finalized[0].result, s->request->response.result) << s->request->url;
        EXPECT_EQ(s->handler->finalized[0].error, s->request->response.error) << s->request->url;
    }

    EXPECT_EQ(refused.request->response.result, NetResult::FAILED);
    // No answer ever arrived.
    EXPECT_EQ(refused.request->response.status, 0);
    ASSERT_FALSE(refused.request->response.error.empty());
    expect_breadcrumb("NetQueue: Action failed with result \"" + refused.request->response.error +
                      "\" (7) : " + refused_url);

    EXPECT_EQ(cut.request->response.result, NetResult::FAILED);
    EXPECT_FALSE(cut.request->response.error.empty());
    // The number in parentheses is left out of the match: the text is compared up to the opening
    // parenthesis, and the rest from the closing one.
    expect_breadcrumb("NetQueue: Action failed with result \"" + cut.request->response.error + "\" (");
    expect_breadcrumb(") : " + reset.url("/cut"));

    EXPECT_EQ(timed.request->response.result, NetResult::TIMED_OUT);
    EXPECT_EQ(timed.request->response.status, 0);
    expect_breadcrumb("NetQueue: Action timed out: " + http.url("/slow"));

    EXPECT_EQ(rejected.request->response.result, NetResult::FAILED);
    // The status line had arrived before the handler refused the body, so the status stays 200
    // although the result is a failure.
    EXPECT_EQ(rejected.request->response.status, 200);
    expect_breadcrumb("NetQueue: Action failed in handler write: " + http.url("/body"));

    for (Submitted* s : {&bad_port, &huge_header}) {
        EXPECT_EQ(s->request->response.result, NetResult::FAILED) << s->request->url;
        EXPECT_FALSE(s->request->response.error.empty()) << s->request->url;
        expect_breadcrumb("NetQueue: Action failed with result \"" + s->request->response.error + "\" (");
    }

    // The handler accepted its chunk and raised the abort flag, so this is an abort and not a
    // failed write.
    EXPECT_EQ(aborted.request->response.result, NetResult::ABORTED);
    EXPECT_EQ(aborted.handler->body.substr(0, 10), "xxxxxxxxxx");
    // The transfer stopped early instead of taking in everything the server had to send.
    EXPECT_LT(aborted.handler->body.size(), 100000u);
    expect_breadcrumb("NetQueue: Action aborted: " + held.url("/stream"));

    // The worker is still there for the next request.
    auto after = make_request(http.url("/body"), std::make_shared<ScriptedHandler>());
    queue.submit(after.request);
    ASSERT_TRUE(finished(after));
    EXPECT_EQ(after.request->response.result, NetResult::SUCCESS);
}

TEST_F(NetQueueTest, ARedirectLoopEndsAfterTenHops) {
    HttpServer http;
    std::atomic<int> hops{0};
    http.server().Get(R"(/loop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        ++hops;
        res.status = 302;
        // Each answer leads to the next number, so the chain never ends by itself and the server
        // can count how far the queue followed it.
        res.set_header("Location", "/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    http.start();
    NetQueue queue(settings_with(1));
    auto s = make_request(http.url("/loop/0"), std::make_shared<ScriptedHandler>());
    queue.submit(s.request);
    ASSERT_TRUE(finished(s));
    // Numbers 0 to 10 are fetched. The answer to number 10 is one more redirect, which is no
    // longer followed, so its 302 is the status that remains.
    EXPECT_EQ(hops.load(), 11);  // the request and ten redirects
    EXPECT_EQ(s.request->response.result, NetResult::FAILED);
    EXPECT_EQ(s.request->response.status, 302);
    EXPECT_FALSE(s.request->response.error.empty());
    expect_breadcrumb("NetQueue: Action failed with result \"" + s.request->response.error +
                      "\" (47) : " + http.url("/loop/0"));
}

TEST_F(NetQueueTest, AnHttpsTransferFollowsHttpsRedirectsOnly) {
    HttpsServer https(dir());
    testing::SilentServer plain;  // counts connections; a request reaching it would never end
    std::atomic<int> secure_arrivals{0};
    https.server().Post("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
        ++secure_arrivals;
        // A 307 keeps method and body, so following it would send the POST, with its authorisation
        // header, once more to the new place.
        res.status = 307;
        res.set_header("Location", plain.url("/collect"));
    });
    https.server().Post("/to-secure", [&](const httplib::Request&, httplib::Response& res) {
        ++secure_arrivals;
        res.status = 307;
        res.set_header("Location", "/target");
    });
    std::mutex body_mutex;
    std::string secure_body;
    https.server().Post("/target", [&](const httplib::Request& req, httplib::Response& res) {
        ++secure_arrivals;
        std::lock_guard<std::mutex> lock(body_mutex);
        secure_body = req.body;
        res.set_content("stored", "text/plain");
    });
    https.start();
    NetQueueSettings settings = settings_with(1);
    // The test server's certificate is judged against this file. Without it the transfers could
    // fail over the certificate, before any redirect came into play.
    settings.ca_bundle = https.ca_file;
    NetQueue queue(settings);

    for (const char* path : {"/to-plain", "/to-secure"}) {
        auto s = make_request(https.url(path), std::make_shared<ScriptedHandler>());
        s.request->method = NetMethod::POST;
        s.request->body = "event with secrets";
        s.request->headers["X-Sentry-Auth"] = "Sentry sentry_key=0123";
        s.request->timeout_ms = 20000;
        queue.submit(s.request);
        ASSERT_TRUE(finished(s));
        if (std::string(path) == "/to-plain") {
            // The redirect to plain http is refused, and the transfer fails with the status of the
            // redirect itself.
            EXPECT_EQ(s.request->response.result, NetResult::FAILED);
            EXPECT_EQ(s.request->response.status, 307);
            EXPECT_FALSE(s.request->response.error.empty());
        } else {
            EXPECT_EQ(s.request->response.result, NetResult::SUCCESS);
            EXPECT_EQ(s.handler->body, "stored");
        }
    }
    EXPECT_EQ(plain.accepted(), 0);  // not even a connection
    // Each of the two paths was asked once and the target once, for the redirect that stayed on
    // https.
    EXPECT_EQ(secure_arrivals.load(), 3);
    std::lock_guard<std::mutex> lock(body_mutex);
    EXPECT_EQ(secure_body, "event with secrets");
}

TEST_F(NetQueueTest, AConnectThatIsNeverAnsweredTimesOutAtTheConnectLimit) {
    testing::BlackHole hole;
    // One second lies far below the 30 seconds that finished() waits. With the default connect
    // limit the two would end at about the same time.
    NetQueueSettings settings = settings_with(1);
    settings.connect_timeout_ms = 1000;  // 30 s by default
    NetQueue queue(settings);
    auto s = make_request(hole.url("/nothing"), std::make_shared<ScriptedHandler>());
    queue.submit(s.request);
    // The low-speed rule does not cover connecting: without the connect limit the attempt would
    // last until the system gives up, minutes later.
    ASSERT_TRUE(finished(s));
    // Running into the connect limit gives the same result as running into the request's own time
    // limit.
    EXPECT_EQ(s.request->response.result, NetResult::TIMED_OUT);
    EXPECT_EQ(s.request->response.status, 0);
    expect_breadcrumb("NetQueue: Action timed out: " + hole.url("/nothing"));
}

// A handler whose operations throw.
class ThrowingHandler : public ScriptedHandler {
public:
    enum class Where { WRITE, PROGRESS, FINALIZE };
    explicit ThrowingHandler(Where where) : where_(where) {}
    NetFinalize finalize(NetRequest& request) override {
        // The base class records the call before the exception leaves, so the test can count it.
        const NetFinalize verdict = ScriptedHandler::finalize(request);
        if (where_ == Where::FINALIZE) {
            throw std::runtime_error("finalize failed");
        }
        return verdict;
    }
    std::int32_t write(NetRequest& request, const char* data, std::size_t size) override {
        // Counted before the exception, while the chunk itself is not kept.
        ++writes;
        if (where_ == Where::WRITE) {
            throw std::bad_alloc();
        }
        return ScriptedHandler::write(request, data, size);
    }
    void progress(NetRequest& request, std::int64_t now, std::int64_t total) override {
        if (where_ == Where::PROGRESS) {
            ++progress_throws;
            // An int does not derive from std::exception and so has no text to pass on. The queue
            // has to report it as being of unknown type.
            throw 42;
        }
        ScriptedHandler::progress(request, now, total);
    }
    int writes = 0;
    int progress_throws = 0;

private:
    Where where_;
};

TEST_F(NetQueueTest, AThrowingHandlerEndsItsRequestAndTheQueueGoesOn) {
    HttpServer http;
    http.server().Get("/body", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(200000, 'd'), "text/plain");
    });
    http.start();
    // One place only, so the request after each fault is served by the same worker, and after the
    // one that threw.
    NetQueue queue(settings_with(1));
    struct Case {
        ThrowingHandler::Where where;
        const char* error;
        std::size_t finalized;  // finalize calls
    };
    // An exception in write or progress ends the request without a finalize call, so the count is
    // 0. One thrown by finalize itself leaves the one call that threw. The error text carries
    // what() where there is one.
    const Case cases[] = {
        {ThrowingHandler::Where::WRITE, "NetQueue: the handler threw an exception: std::bad_alloc", 0},
        {ThrowingHandler::Where::PROGRESS, "NetQueue: the handler threw an exception of unknown type", 0},
        {ThrowingHandler::Where::FINALIZE, "NetQueue: the handler threw an exception: finalize failed", 1},
    };
    for (const Case& c : cases) {
        auto handler = std::make_shared<ThrowingHandler>(c.where);
        auto s = make_request(http.url("/body"), handler);
        queue.submit(s.request);
        ASSERT_TRUE(finished(s)) << c.error;
        EXPECT_EQ(s.request->response.result, NetResult::FAILED) << c.error;
        EXPECT_EQ(s.request->response.error, c.error);
        EXPECT_EQ(handler->finalized.size(), c.finalized) << c.error;
        // Not called again once it has thrown.
        EXPECT_LE(handler->writes, c.where == ThrowingHandler::Where::WRITE ? 1 : 1000) << c.error;
        EXPECT_LE(handler->progress_throws, 1) << c.error;
        expect_breadcrumb(std::string("NetQueue: Action failed in handler: ") + c.error + " : " + http.url("/body"));
        // An exception out of finalize is reported as a fault of the handler and must not be taken
        // for the verdict FAILED.
        expect_absent("NetQueue: Action failed in finalization: ");

        // The next request is served as usual.
        auto next = make_request(http.url("/body"), std::make_shared<ScriptedHandler>());
        queue.submit(next.request);
        ASSERT_TRUE(finished(next));
        EXPECT_EQ(next.request->response.result, NetResult::SUCCESS);
        EXPECT_EQ(next.handler->body.size(), 200000u);
        // The next case looks for the same kinds of statements with the same address, so the old
        // ones must not answer for it.
        log().clear();
    }
}

TEST_F(NetQueueTest, DestructionEndsTransfersStillRunningAfterTheGrace) {
    testing::SilentServer silent;
    // Also the parallel limit, so these requests take every place and the one submitted after them
    // can only wait.
    constexpr int running = 16;
    NetQueueSettings settings = settings_with(running);
    settings.shutdown_grace_ms = 1500;
    auto queue = std::make_unique<NetQueue>(settings);
    std::vector<Submitted> work;
    for (int i = 0; i < running; ++i) {
        // A retrying handler is not followed any more once the queue is going away.
        auto handler =
            std::make_shared<ScriptedHandler>(std::vector{i == 0 ? NetFinalize::RETRY : static_cast<NetFinalize>(99)});
        work.push_back(make_request(silent.url("/never/" + std::to_string(i)), handler));
        queue->submit(work.back().request);
    }
    // All transfers have to be connected before the queue goes away. One that had not started
    // would end like the waiting request and not as aborted.
    ASSERT_TRUE(silent.wait_for_accepted(running));
    // One more waits for a free slot, which never comes: it never starts.
    auto waiting = make_request(silent.url("/waiting"), std::make_shared<ScriptedHandler>());
    queue->submit(waiting.request);

    const auto start = std::chrono::steady_clock::now();
    // The destructor runs here, on the test's thread, and its duration is what gets measured.
    queue.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 100 ms of tolerance below the grace of 1500 ms.
    EXPECT_GE(took, 1400ms);  // the grace is waited for
    EXPECT_LT(took, 1500ms + 1s);

    for (Submitted& s : work) {
        // A wait of zero: the destructor must have completed every request before it returned.
        ASSERT_EQ(s.done.wait_for(0s), std::future_status::ready) << s.request->url;
        EXPECT_EQ(s.request->response.result, NetResult::ABORTED) << s.request->url;
        EXPECT_EQ(s.request->response.status, 0) << s.request->url;
        EXPECT_FALSE(s.request->response.error.empty()) << s.request->url;
        // Finalized once, the retrying one included: its verdict starts no second attempt.
        ASSERT_EQ(s.handler->finalized.size(), 1u) << s.request->url;
        EXPECT_EQ(s.handler->finalized[0].result, NetResult::ABORTED) << s.request->url;
        expect_breadcrumb("NetQueue: Action aborted: " + s.request->url);
    }
    ASSERT_EQ(waiting.done.wait_for(0s), std::future_status::ready);
    // A request that never started ends as failed, without a finalize call. Those that were
    // running ended as aborted and were finalized.
    EXPECT_EQ(waiting.request->response.result, NetResult::FAILED);
    EXPECT_EQ(waiting.request->response.status, 0);
    EXPECT_TRUE(waiting.handler->finalized.empty());
    expect_absent("NetQueue: Action should retry: ");
    EXPECT_EQ(log().messages("line", "NetQueue: ").back(), "NetQueue: Worker thread shutting down.");
}

TEST_F(NetQueueTest, DestructionFinishesTheWorkInHandAndRefusesLaterSubmissions) {
    Gate hold;
    HttpServer http;
    Gate::Opener open_at_end{hold};
    http.server().Get(R"(/work/(\d))", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] == "0") {
            hold.wait();
        }
        res.set_content("done", "text/plain");
    });
    http.start();
    // The recorder's bindings count the wakeups, which the test needs to tell when the destructor
    // has begun.
    auto queue = std::make_unique<NetQueue>(settings_with(1, &Recorder::instance().bindings()));

    std::vector<Submitted> work;
    for (int i = 0; i < 3; ++i) {
        work.push_back(make_request(http.url("/work/" + std::to_string(i)), std::make_shared<ScriptedHandler>()));
    }
    // The last request's handler submits once more while the queue is being destroyed.
    auto late = make_request(http.url("/work/9"), std::make_shared<ScriptedHandler>());
    bool late_ready_at_once = false;
    // Taken in advance, because unique_ptr::reset() clears its own pointer before it runs the
    // destructor. The handler could not reach the queue through `queue` any more.
    NetQueue* raw_queue = queue.get();
    work[2].handler->on_finalize = [&](NetRequest&) {
        raw_queue->submit(late.request);
        // Asked inside the hook, on the worker thread: a submission to a queue that is going away
        // has to be completed before submit() returns. Looking later would not show whether it was
        // refused at once.
        late_ready_at_once = late.done.wait_for(0s) == std::future_status::ready;
    };
    for (Submitted& s : work) {
        queue->submit(s.request);
    }
    hold.wait_for_arrivals(1);
    // Read while the first request is held and all submissions are done, so the next increase
    // comes from the destructor.
    const int wakeups = Recorder::instance().wakeups();
    // The destructor waits for the worker, and the worker waits for the gate that this test opens,
    // so the destruction needs a thread of its own.
    std::thread destroyer([&] { queue.reset(); });
    // The destructor wakes the worker once it has begun; only then does the first request end.
    Recorder::instance().wait_for_wakeups_above(wakeups);
    hold.open();
    destroyer.join();

    for (Submitted& s : work) {
        ASSERT_EQ(s.done.wait_for(0s), std::future_status::ready) << s.request->url;
        // The two requests still waiting when the destruction began are carried out as well, since
        // places become free within the grace.
        EXPECT_EQ(s.request->response.result, NetResult::SUCCESS) << s.request->url;
    }
    EXPECT_TRUE(late_ready_at_once);
    EXPECT_EQ(late.request->response.result, NetResult::FAILED);
    // The late request never started, so it has no status and its handler was not asked.
    EXPECT_EQ(late.request->response.status, 0);
    EXPECT_FALSE(late.request->response.error.empty());
    EXPECT_TRUE(late.handler->finalized.empty());

    // The worker's last statement comes after everything it finished.
    const std::vector<std::string> lines = log().messages("line", "NetQueue: ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "NetQueue: Worker thread shutting down.");
    expect_plain("NetQueue: Worker thread shutting down.");
    // The three accepted requests. The refused one ran no transfer and adds no such line.
    EXPECT_EQ(log().find("line", "NetQueue: Action finished: ").size(), 3u);
}

// A handler whose first body chunk or first finalize blocks until it is released (at most 5 s).
class BlockingHandler : public ScriptedHandler {
public:
    // `in_write` chooses the place to block. Blocking in finalize uses the hook, which the base
    // class calls after it has recorded the call and fixed the verdict.
    BlockingHandler(bool in_write, std::shared_future<void> release) : in_write_(in_write), release_(release) {
        on_finalize = [this](NetRequest&) {
            if (!in_write_) {
                block();
            }
        };
    }
    std::int32_t write(NetRequest& request, const char* data, std::size_t size) override {
        if (in_write_) {
            block();
        }
        return ScriptedHandler::write(request, data, size);
    }
    // May be called once for each handler, as a promise gives out a single future. The future
    // becomes ready when the handler begins to block.
    std::future<void> entered() { return entered_.get_future(); }

private:
    void block() {
        // Blocks the first time only. A later chunk passes straight through, and fulfilling the
        // promise a second time would throw. The flag needs no lock, as the worker thread alone
        // calls this.
        if (!blocked_) {
            blocked_ = true;
            entered_.set_value();
            release_.wait_for(5s);
        }
    }
    const bool in_write_;
    std::shared_future<void> release_;
    std::promise<void> entered_;
    bool blocked_ = false;
};

TEST_F(NetQueueTest, DestructionGivesUpOnABlockingHandlerAfterTheGrace) {
    HttpServer http;
    http.server().Get("/answer",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("answer", "text/plain"); });
    http.start();
    for (const bool in_write : {false, true}) {
        SCOPED_TRACE(in_write ? "blocking in write" : "blocking in finalize");
        std::promise<void> release;
        // Shared, because the handler keeps a copy of the future while the test holds the promise
        // that releases it.
        auto handler = std::make_shared<BlockingHandler>(in_write, release.get_future().share());
        auto entered = handler->entered();
        NetQueueSettings settings = settings_with(1);
        settings.shutdown_grace_ms = 1000;
        auto queue = std::make_unique<NetQueue>(settings);
        auto blocked = make_request(http.url("/answer"), handler);
        auto waiting = make_request(http.url("/answer"), std::make_shared<ScriptedHandler>());
        queue->submit(blocked.request);
        queue->submit(waiting.request);
        // The queue may go away only when the handler really blocks. Earlier, the request could
        // end within the grace and nothing would have to be given up.
        ASSERT_EQ(entered.wait_for(bound), std::future_status::ready);

        const auto start = std::chrono::steady_clock::now();
        queue.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 900ms);  // the grace is waited for
        // The grace, then the further time the destructor allows before it abandons the worker,
        // then a second for a slow machine.
        EXPECT_LT(took, 1000ms + abandon_limit + 1s);
        // Counted once the destructor has returned. The same count after the worker has ended
        // shows that it logged nothing in between.
        const std::size_t lines = log().messages("line", "NetQueue: ").size();
        EXPECT_NE(blocked.done.wait_for(0s), std::future_status::ready);  // its handler still runs

        release.set_value();
        // The worker is still using the handler, so the test waits for its end before it reads the
        // results and leaves the loop.
        ASSERT_TRUE(wait_for_given_up_workers(bound));
        ASSERT_EQ(blocked.done.wait_for(0s), std::future_status::ready);
        ASSERT_EQ(waiting.done.wait_for(0s), std::future_status::ready);
        // A transfer held in its body ends ABORTED; one held in finalize has its verdict.
        EXPECT_EQ(blocked.request->response.result, in_write ? NetResult::ABORTED : NetResult::SUCCESS);
        // When held in write, the transfer is aborted and finalize is not called any more. When
        // held in finalize, that one call had been recorded before the block.
        EXPECT_EQ(handler->finalized.size(), in_write ? 0u : 1u);
        // The single place was taken until the end, so this request never started, but its
        // completion is still fulfilled.
        EXPECT_EQ(waiting.request->response.result, NetResult::FAILED);
        EXPECT_EQ(waiting.request->response.status, 0);
        EXPECT_FALSE(waiting.request->response.error.empty());
        EXPECT_TRUE(waiting.handler->finalized.empty());
        // Given up on, the worker no longer speaks.
        EXPECT_EQ(log().messages("line", "NetQueue: ").size(), lines);
        log().clear();
    }
}

// The process exits while a handler the queue gave up on still blocks, and the handler returns
// during the exit: the worker must not run on into what exit tears down.
std::promise<void>* exit_release = nullptr;
void release_during_exit() {
    if (exit_release != nullptr) {
        exit_release->set_value();
        std::this_thread::sleep_for(300ms);  // time for the worker to run into the teardown
    }
}

void exit_while_a_given_up_handler_blocks(const std::string& url, const std::string& ca_file) {
    static std::promise<void> release;
    exit_release = &release;
    auto handler = std::make_shared<BlockingHandler>(false, release.get_future().share());
    auto entered = handler->entered();
    NetQueueSettings settings = settings_with(1);
    // Far shorter than the five seconds the handler may block, so the queue gives up on the worker
    // while it is still held.
    settings.shutdown_grace_ms = 100;
    settings.ca_bundle = ca_file;
    auto queue = std::make_unique<NetQueue>(settings);
    auto request = NetRequest::create(url);
    request->set_handler(handler);
    queue->submit(request);
    // As above, the destruction must not begin before the handler blocks.
    entered.wait();
    queue.reset();
    // Ends the process from inside the function, running the registered exit steps while the local
    // objects stay undestroyed. The code 0 is what the caller expects of the child.
    std::exit(0);
}

TEST_F(NetQueueTest, AProcessExitsWhileAGivenUpHandlerBlocks) {
    // In this style the child starts the program anew and runs this test up to the death
    // statement. It thus registers the exit step and starts servers of its own, and does not
    // inherit a forked process in which the server's threads are gone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Registered before anything here touches the TLS library, so the handler returns only
    // after the TLS library's own exit step has released its state.
    std::atexit(&release_during_exit);
    HttpServer http;
    http.server().Get("/answer",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("answer", "text/plain"); });
    http.start();
    EXPECT_EXIT(exit_while_a_given_up_handler_blocks(http.url("/answer"), ""), ::testing::ExitedWithCode(0), "");
#ifndef _WIN32
    // Under Wine the https server needs the TLS front the test program was started by, which a
    // death test's child does not get.
    HttpsServer https(dir());
    https.server().Get(
        "/answer", [](const httplib::Request&, httplib::Response& res) { res.set_content("answer", "text/plain"); });
    https.start();
    // The same exit with a TLS connection, whose library has state that is released at exit.
    EXPECT_EXIT(exit_while_a_given_up_handler_blocks(https.url("/answer"), https.ca_file), ::testing::ExitedWithCode(0),
                "");
#endif
}

TEST_F(NetQueueTest, ATransferWithoutPeerAddressIsReportedAndHandledAsUsual) {
    HttpServer http;
    http.server().Get("/plain",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    http.start();
    NetQueue queue(settings_with(1, &Recorder::instance().bindings()));
    // From here on the queue gets no address when it asks for that of the peer, though the
    // transfer itself is left alone.
    Recorder::instance().hide_peer_address(true);
    auto s = make_request(http.url("/plain"), std::make_shared<ScriptedHandler>());
    queue.submit(s.request);
    ASSERT_TRUE(finished(s));
    EXPECT_EQ(s.request->response.result, NetResult::SUCCESS);
    expect_breadcrumb("NetQueue: No ip address available. Error code 0, Host: 127.0.0.1");
    // The statement is made at the error level, yet the request still ends as a success.
    EXPECT_TRUE(contains(log().find("line", "No ip address available"), "[Error: "));
    expect_absent("NetQueue: Primary ip: ");
}

// ---- What a transfer sends --------------------------------------------------------------------

TEST_F(NetQueueTest, UserAgentDefaultAndOverride) {
    HttpServer http;
    http.server().Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    http.start();
    NetQueue queue(settings_with(2));
    // An empty agent in the request means the one from the queue's settings. A request's own text
    // replaces it.
    const std::pair<std::string, std::string> cases[] = {{"", "velmora-test-agent/2"}, {"custom/1.0", "custom/1.0"}};
    for (const auto& [agent, expected] : cases) {
        auto s = make_request(http.url("/agent"), std::make_shared<ScriptedHandler>());
        s.request->user_agent = agent;
        queue.submit(s.request);
        ASSERT_TRUE(finished(s));
        EXPECT_EQ(s.handler->body, expected);
    }
}

TEST_F(NetQueueTest, AParallelLimitBelowOneStillRunsRequests) {
    HttpServer http;
    http.server().Get("/one",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("one", "text/plain"); });
    http.start();
    // Taken literally, a limit of 0 would never let a request start, and its completion would
    // never come.
    NetQueue queue(settings_with(0));
    auto s = make_request(http.url("/one"));
    queue.submit(s.request);
    ASSERT_TRUE(finished(s));
    EXPECT_EQ(s.request->response.result, NetResult::SUCCESS);
}

TEST_F(NetQueueTest, CookiesAndHeadersAsWritten) {
    HttpServer http;
    std::mutex seen_mutex;
    httplib::Headers seen;
    http.server().Get("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen = req.headers;
        res.set_content("ok", "text/plain");
    });
    http.start();
    NetQueue queue(settings_with(2));
    auto s = make_request(http.url("/echo"), std::make_shared<ScriptedHandler>());
    s.request->cookies = {{"a", "1"}, {"b", "2"}};
    // Two of the four are not sent: the header without a value and the one without a name.
    s.request->headers = {{"Accept", "text/plain"}, {"X-Empty", ""}, {"", "nameless"}, {"X-Custom", "v 1"}};
    queue.submit(s.request);
    ASSERT_TRUE(finished(s));
    std::lock_guard<std::mutex> lock(seen_mutex);
    // Tells an absent header from one that arrived empty, which a plain lookup of the value would
    // not.
    const auto value = [&](const std::string& name) {
        auto it = seen.find(name);
        return it == seen.end() ? std::string("(absent)") : it->second;
    };
    // Both cookies, in the library's order.
    const std::string cookie = value("Cookie");
    EXPECT_TRUE(cookie == "a=1; b=2" || cookie == "b=2; a=1") << cookie;
    EXPECT_EQ(value("Accept"), "text/plain");
    EXPECT_EQ(value("X-Custom"), "v 1");
    EXPECT_EQ(value("X-Empty"), "(absent)");
    EXPECT_EQ(seen.count(""), 0u);
}

// Each request sends its own headers, whether the one before sent the same or others.
TEST_F(NetQueueTest, EachRequestSendsItsOwnHeaders) {
    HttpServer http;
    http.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        // The separators keep the places of absent headers visible: "1||" means X-A was sent, and
        // neither X-B nor Expect was.
        res.set_content(
            req.get_header_value("X-A") + "|" + req.get_header_value("X-B") + "|" + req.get_header_value("Expect"),
            "text/plain");
    });
    http.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("X-A") + "|" + req.get_header_value("X-B"), "text/plain");
    });
    http.start();
    // One place makes the requests follow each other strictly, which the comparison with the one
    // before depends on.
    NetQueue queue(settings_with(1));
    struct Case {
        std::map<std::string, std::string> headers;
        NetMethod method;
        const char* seen;
    };
    // The order of the rows is the test. The same headers twice, then the same ones with another
    // method, a header more, a changed value, none at all, an Expect header of the request's own,
    // and lastly a POST that must have lost it again. The empty third place shows that a POST
    // sends no Expect unless the request names one.
    const Case cases[] = {
        {{{"X-A", "1"}}, NetMethod::POST, "1||"},
        {{{"X-A", "1"}}, NetMethod::POST, "1||"},
        {{{"X-A", "1"}}, NetMethod::GET, "1|"},
        {{{"X-A", "1"}, {"X-B", "2"}}, NetMethod::GET, "1|2"},
        {{{"X-A", "3"}, {"X-B", "2"}}, NetMethod::GET, "3|2"},
        {{}, NetMethod::GET, "|"},
        {{{"Expect", "100-continue"}}, NetMethod::POST, "||100-continue"},
        {{{"X-A", "1"}}, NetMethod::POST, "1||"},
    };
    for (const Case& c : cases) {
        auto s = make_request(http.url("/echo"), std::make_shared<ScriptedHandler>());
        s.request->headers = c.headers;
        s.request->method = c.method;
        queue.submit(s.request);
        ASSERT_TRUE(finished(s));
        EXPECT_EQ(s.handler->body, c.seen);
    }
}

// Transfers follow one another on the worker's handles: nothing of one request (its cookies,
// those the server set, its method, body, range, time limit or agent) reaches the next.
TEST_F(NetQueueTest, NothingOfARequestCarriesIntoTheNext) {
    HttpServer http;
    // Answers with method, cookie, range, agent and body in this order, so whatever is left over
    // from an earlier request shows up in its place.
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + "|" + req.get_header_value("Cookie") + "|" + req.get_header_value("Range") + "|" +
                            req.get_header_value("User-Agent") + "|" + req.body,
                        "text/plain");
    };
    http.server().Get("/echo", echo);
    http.server().Post("/echo", echo);
    http.server().Get("/set", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "sid=from-server; Path=/");
        res.set_content("set", "text/plain");
    });
    http.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // Twice the limit of 200 ms that the request before it in the table sets. Were that limit
        // to stay, this transfer would time out.
        std::this_thread::sleep_for(400ms);
        res.set_content("slow", "text/plain");
    });
    http.start();
    NetQueue queue(settings_with(1));
    using Fill = void (*)(NetRequest&);
    struct Case {
        const char* path;
        Fill fill;
        const char* seen;  // null: the body is not looked at
    };
    // Each row that sets something is followed by one that does not and would reveal a leftover:
    // "/set" is followed by an echo without a cookie, the POST by a bare GET, the resumed transfer
    // by one without a range, and the short time limit by the slow path. Keep these pairs together
    // when adding rows.
    const Case cases[] = {
        {"/set", [](NetRequest&) {}, nullptr},
        {"/echo", [](NetRequest&) {}, "GET|||velmora-test-agent/2|"},
        {"/echo", [](NetRequest& r) { r.cookies["a"] = "1"; }, "GET|a=1||velmora-test-agent/2|"},
        {"/echo", [](NetRequest&) {}, "GET|||velmora-test-agent/2|"},
        {"/echo",
         [](NetRequest& r) {
             r.method = NetMethod::POST;
             r.body = "body";
             r.user_agent = "custom/1.0";
         },
         "POST|||custom/1.0|body"},
        {"/echo", [](NetRequest&) {}, "GET|||velmora-test-agent/2|"},
        {"/echo", [](NetRequest& r) { r.resume_from = 2; }, nullptr},
        {"/echo", [](NetRequest&) {}, "GET|||velmora-test-agent/2|"},
        {"/echo", [](NetRequest& r) { r.timeout_ms = 200; }, "GET|||velmora-test-agent/2|"},
        {"/slow", [](NetRequest&) {}, "slow"},
    };
    for (const Case& c : cases) {
        auto s = make_request(http.url(c.path), std::make_shared<ScriptedHandler>());
        // Filled in after creation and before submission, while the test is still the only user of
        // the request.
        c.fill(*s.request);
        queue.submit(s.request);
        ASSERT_TRUE(finished(s)) << c.path;
        EXPECT_EQ(s.request->response.result, NetResult::SUCCESS) << c.path << " " << s.request->response.error;
        if (c.seen != nullptr) {
            EXPECT_EQ(s.handler->body, c.seen) << c.path;
        }
    }
}

TEST_F(NetQueueTest, InjectedHeadLinesAreRefusedAndNothingReachesTheServer) {
    testing::SilentServer silent;
    NetQueueSettings settings = settings_with(1);
    NetQueue queue(settings);
    using Fill = void (*)(NetRequest&);
    struct Case {
        Fill fill;
        // What the error text must contain, so that the caller learns which header or cookie was
        // refused.
        const char* named;
    };
    // Line breaks are refused in a header's value, in its name, in a cookie and in the agent, as
    // each would begin a new line of the request's head. In a cookie a semicolon is refused too,
    // since it would begin a second cookie. A refused name appears in the error with its line
    // breaks written as \r and \n, so the message stays on one line.
    const Case cases[] = {
        {[](NetRequest& r) { r.headers["X-Test"] = "a\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x"; }, "\"X-Test\""},
        {[](NetRequest& r) { r.headers["X-Test: a\r\nX-Evil"] = "1"; }, "\"X-Test: a\\r\\nX-Evil\""},
        {[](NetRequest& r) { r.cookies["sid"] = "v\r\nX-Evil: 1"; }, "cookie \"sid\""},
        {[](NetRequest& r) { r.cookies["sid"] = "v; admin=1"; }, "cookie \"sid\""},
        {[](NetRequest& r) { r.user_agent = "agent/1\r\nX-Evil: 1"; }, "\"User-Agent\""},
    };
    for (const Case& c : cases) {
        auto s = make_request(silent.url("/refused"), std::make_shared<ScriptedHandler>());
        s.request->method = NetMethod::POST;
        s.request->body = "body";
        c.fill(*s.request);
        queue.submit(s.request);
        // Refused on submission, before any connection.
        ASSERT_EQ(s.done.wait_for(0s), std::future_status::ready) << c.named;
        EXPECT_EQ(s.request->response.result, NetResult::FAILED) << c.named;
        EXPECT_EQ(s.request->response.status, 0) << c.named;
        EXPECT_NE(s.request->response.error.find(c.named), std::string::npos) << s.request->response.error;
        // The request never became a transfer, so the handler has nothing to judge.
        EXPECT_TRUE(s.handler->finalized.empty()) << c.named;
    }
    {
        // The queue's own default agent is judged like the request's.
        NetQueueSettings broken = settings_with(1);
        broken.default_user_agent = "agent/1\r\nX-Evil: 1";
        NetQueue broken_queue(broken);
        // The request sets no agent itself, so the queue's default is the one that is refused.
        auto s = make_request(silent.url("/refused"));
        broken_queue.submit(s.request);
        ASSERT_EQ(s.done.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(s.request->response.result, NetResult::FAILED);
        EXPECT_NE(s.request->response.error.find("\"User-Agent\""), std::string::npos) << s.request->response.error;
    }
    // A clean request after them is the first and only connection the server sees.
    auto clean = make_request(silent.url("/clean"), std::make_shared<ScriptedHandler>());
    // The server accepts connections but never answers, so the limit is what ends this request.
    clean.request->timeout_ms = 300;
    queue.submit(clean.request);
    ASSERT_TRUE(finished(clean));
    EXPECT_EQ(clean.request->response.result, NetResult::TIMED_OUT);
    ASSERT_TRUE(silent.wait_for_accepted(1));
    // One connection in total, which belongs to the last request: none of the refused ones got as
    // far as connecting.
    EXPECT_EQ(silent.accepted(), 1);
    expect_absent("NetQueue: Starting net action " + silent.url("/refused"));
    expect_breadcrumb("NetQueue: Action could not start: " + silent.url("/refused"));
}

TEST_F(NetQueueTest, MethodsAndBodies) {
    HttpServer http;
    struct Arrival {
        std::string method;
        std::string body;
        bool has_length;
        bool has_expect;
    };
    std::mutex arrivals_mutex;
    std::vector<Arrival> arrivals;
    // One function serves all four methods and notes what arrived, so the rows can be compared in
    // the same way.
    const auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(arrivals_mutex);
        arrivals.push_back({req.method, req.body, req.has_header("Content-Length"), req.has_header("Expect")});
        res.set_content("stored", "text/plain");
    };
    http.server().Post("/target", record);
    http.server().Put("/target", record);
    http.server().Delete("/target", record);
    http.server().Get("/target", record);
    http.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/target");
    });
    http.start();
    NetQueue queue(settings_with(1));

    std::string large(300000, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        // The step of 7 has no common factor with 26, so the text starts a, h, o, v, c and repeats
        // only after 26 bytes. A body resumed at a wrong place differs from the original unless it
        // is off by a multiple of 26.
        large[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    struct Case {
        NetMethod method;
        const char* path;
        std::string body;
        const char* arrived_method;
        std::string arrived_body;
    };
    // For DELETE and GET the request carries a body too, but nothing of it may reach the server.
    const Case cases[] = {
        {NetMethod::POST, "/target", "{\"small\":true}", "POST", "{\"small\":true}"},
        {NetMethod::POST, "/moved", large, "POST", large},  // sent twice: rewound for the new location
        {NetMethod::PUT, "/target", "put body", "PUT", "put body"},
        {NetMethod::DELETE, "/target", "never sent", "DELETE", ""},
        {NetMethod::GET, "/target", "never sent", "GET", ""},
    };
    for (const Case& c : cases) {
        {
            // The lock is held for the clearing alone. The server's handler takes the same mutex,
            // so keeping it while waiting for the request would leave each side waiting for the
            // other.
            std::lock_guard<std::mutex> lock(arrivals_mutex);
            arrivals.clear();
        }
        auto s = make_request(http.url(c.path), std::make_shared<ScriptedHandler>());
        s.request->method = c.method;
        s.request->body = c.body;
        queue.submit(s.request);
        ASSERT_TRUE(finished(s));
        EXPECT_EQ(s.request->response.result, NetResult::SUCCESS);
        std::lock_guard<std::mutex> lock(arrivals_mutex);
        // The redirecting path does not record, so a redirected POST counts once, with the body
        // that reached its target.
        ASSERT_EQ(arrivals.size(), 1u) << c.arrived_method;
        EXPECT_EQ(arrivals[0].method, c.arrived_method);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 300,000
        // characters.
        EXPECT_TRUE(arrivals[0].body == c.arrived_body) << c.arrived_method << " " << arrivals[0].body.size();
        // Uploads go out without waiting for a "100 Continue".
        EXPECT_FALSE(arrivals[0].has_expect) << c.arrived_method;
        // Without a body there must be no length header either.
        if (c.method == NetMethod::DELETE || c.method == NetMethod::GET) {
            EXPECT_FALSE(arrivals[0].has_length) << c.arrived_method;
        }
    }
}

TEST_F(NetQueueTest, ResponseHeadersKeepBlankAndLineEnd) {
    HttpServer http;
    http.server().Get("/limited", [](const httplib::Request&, httplib::Response& res) {
        res.status = 429;
        res.set_header("Retry-After", "60");
        res.set_content("slow down", "text/plain");
    });
    http.start();
    NetQueue queue(settings_with(1));
    auto s = make_request(http.url("/limited"), std::make_shared<ScriptedHandler>(std::vector{NetFinalize::FAILED}));
    queue.submit(s.request);
    ASSERT_TRUE(finished(s));
    EXPECT_EQ(s.request->response.status, 429);
    EXPECT_EQ(s.request->response.result, NetResult::FAILED);
    ASSERT_EQ(s.request->response.headers.count("Retry-After"), 1u);
    // The value is kept as it came in, from behind the colon to the end of the line: a blank, the
    // text, CR and LF. Code that reads a number from it has to allow for both.
    EXPECT_EQ(s.request->response.headers.at("Retry-After"), " 60\r\n");
}

// A redirect's own headers do not describe the answer: only the last answer's headers are kept.
TEST_F(NetQueueTest, ResponseHeadersAreThoseOfTheLastAnswer) {
    HttpServer http;
    http.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/limited");
        // The redirect carries the header that the final answer lacks. Were the two sets merged,
        // the caller would take this wait for that of the 429.
        res.set_header("Retry-After", "86400");
        res.set_header("X-Hop", "first");
    });
    http.server().Get("/limited", [](const httplib::Request&, httplib::Response& res) {
        res.status = 429;
        res.set_header("X-Final", "yes");
        res.set_content("slow down", "text/plain");
    });
    http.start();
    NetQueue queue(settings_with(1));
    auto s = make_request(http.url("/moved"), std::make_shared<ScriptedHandler>(std::vector{NetFinalize::FAILED}));
    queue.submit(s.request);
    ASSERT_TRUE(finished(s));
    EXPECT_EQ(s.request->response.status, 429);
    const std::map<std::string, std::string>& headers = s.request->response.headers;
    EXPECT_EQ(headers.count("Retry-After"), 0u);
    EXPECT_EQ(headers.count("X-Hop"), 0u);
    EXPECT_EQ(headers.count("Location"), 0u);
    // Makes sure the entry is there, as at() would throw for an absent one.
    ASSERT_EQ(headers.count("X-Final"), 1u);
    EXPECT_EQ(headers.at("X-Final"), " yes\r\n");
}

// ---- Key pinning ------------------------------------------------------------------------------

class NetQueuePinning : public NetQueueTest {
protected:
    void SetUp() override {
        NetQueueTest::SetUp();
        // Needs the test's directory, so the base class's SetUp has to come first. TearDown goes
        // the other way and ends the server before the directory is removed.
        https = std::make_unique<HttpsServer>(dir());
        https->server().Get("/pinned", [this](const httplib::Request&, httplib::Response& res) {
            ++arrivals;
            res.set_content("secret", "text/plain");
        });
        https->start();
    }
    void TearDown() override {
        https.reset();
        NetQueueTest::TearDown();
    }
    NetQueueSettings tls_settings() {
        NetQueueSettings settings = settings_with(2, &Recorder::instance().bindings());
        // With the server's certificate accepted, the pinned key alone decides whether a transfer
        // succeeds.
        settings.ca_bundle = https->ca_file;
        return settings;
    }
    // Collects the pinning option from all recorded handles, one line for each time it was set. An
    // empty result therefore means that it was never set.
    std::string pinning_options() {
        std::string found;
        for (const auto& [handle, options] : Recorder::instance().options()) {
            for (const std::string& option : options) {
                if (option.rfind("CURLOPT_PINNEDPUBLICKEY=", 0) == 0) {
                    // 24 is the length of the option's name with its equals sign, so the value
                    // alone is kept.
                    found += option.substr(24) + "\n";
                }
            }
        }
        return found;
    }

    std::unique_ptr<HttpsServer> https;
    // Raised on the server's threads and read by the test.
    std::atomic<int> arrivals{0};
    const std::string wrong_pin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
};

TEST_F(NetQueuePinning, AMatchingKeySucceedsAndOnlyWrongKeysFail) {
    NetQueue queue(tls_settings());
    struct Case {
        std::vector<std::string> keys;
        NetResult result;
        std::string pinning_text;
    };
    // One matching key among several is enough, whatever its place. With a wrong key alone the
    // transfer fails. With no keys the option is not set at all, and the connection goes through
    // unpinned.
    const Case cases[] = {
        {{wrong_pin, https->pin}, NetResult::SUCCESS, "sha256//" + wrong_pin + ";sha256//" + https->pin + "\n"},
        {{wrong_pin}, NetResult::FAILED, "sha256//" + wrong_pin + "\n"},
        {{}, NetResult::SUCCESS, ""},
    };
    for (const Case& c : cases) {
        // Drops the options recorded for the request before, so the text compared below comes from
        // this one.
        Recorder::instance().clear();
        auto s = make_request(https->url("/pinned"), std::make_shared<ScriptedHandler>());
        s.request->pinned_keys = c.keys;
        queue.submit(s.request);
        ASSERT_TRUE(finished(s));
        EXPECT_EQ(s.request->response.result, c.result) << c.pinning_text << s.request->response.error;
        EXPECT_EQ(pinning_options(), c.pinning_text);
        if (c.result == NetResult::SUCCESS) {
            EXPECT_EQ(s.handler->body, "secret");
        }
    }
    // The two successful rows. The transfer with the wrong key ended before its request was sent.
    EXPECT_EQ(arrivals.load(), 2);
}

TEST_F(NetQueuePinning, RefusedPinningFailsTheRequestAndMaySubmitFromTheStatement) {
    NetQueue queue(tls_settings());
    // Makes setting the pinning option fail. The queue must then refuse the request and not send
    // it without its pins.
    Recorder::instance().refuse_pinning(true);

    // Like an installed reporter: the error event of the pinning statement submits a request
    // to the same queue, on the worker thread, while the worker holds the queue's lock.
    auto reported = make_request(https->url("/pinned"), std::make_shared<ScriptedHandler>());
    std::atomic<bool> reported_once{false};
    log().set_report_hook([&] {
        // Submits once only: a second report would otherwise hand the same request in again.
        if (!reported_once.exchange(true)) {
            queue.submit(reported.request);
        }
    });

    auto pinned = make_request(https->url("/pinned"), std::make_shared<ScriptedHandler>());
    pinned.request->pinned_keys = {https->pin};
    queue.submit(pinned.request);
    ASSERT_TRUE(finished(pinned));
    // That this request finishes at all shows that submitting from inside the statement did not
    // block the worker.
    ASSERT_TRUE(finished(reported));

    EXPECT_EQ(pinned.request->response.result, NetResult::FAILED);
    EXPECT_EQ(pinned.request->response.status, 0);
    EXPECT_FALSE(pinned.request->response.error.empty());
    // The failure comes while the transfer is being set up, so there was nothing to finalize.
    EXPECT_TRUE(pinned.handler->finalized.empty());
    EXPECT_EQ(reported.request->response.result, NetResult::SUCCESS);
    EXPECT_EQ(arrivals.load(), 1);  // only the reported request reached the server

    // An error statement: a log line and an error event of the same text.
    const std::string text = "NetQueue: failed to pin certificates... we are slightly less safe.";
    EXPECT_EQ(log().messages("line", text), std::vector<std::string>{text});
    ASSERT_EQ(log().find("report", text).size(), 1u);
    // Both come from a single statement, so header and text must be the same.
    EXPECT_EQ(log().find("report", text)[0], log().find("line", text)[0]);
}

// ---- Statements made outside a running transfer -----------------------------------------------

TEST_F(NetQueueTest, SeekAndMessageStatements) {
    // A breadcrumb (log line and breadcrumb), then an error-only statement (an error report
    // with the short header, no log line).
    const auto expect_pair = [&](const std::string& breadcrumb, const std::string& report) {
        expect_breadcrumb(breadcrumb);
        const std::vector<std::string> reports = log().find("report", report);
        ASSERT_EQ(reports.size(), 1u) << report;
        // The short header goes from the level straight to the source file, with no time between
        // them.
        EXPECT_EQ(reports[0].rfind("[Error: NetQueue(", 0), 0u) << reports[0];
        EXPECT_EQ(reports[0].substr(reports[0].find(")] ") + 3), report);
        const std::vector<std::string> lines = log().messages("line", report);
        // Compares whole texts, so the longer line of the breadcrumb is not counted.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), report), 0) << report;  // no log line of its own
        // Each call requires exactly one report with its text, and the first two cases share
        // theirs, so the entries must not pile up.
        log().clear();
    };

    NetAction action;
    action.request = NetRequest::create("http://example.org/");
    action.request->body = "0123456789";
    // The body has ten bytes, so a position of 11 lies behind its end.
    EXPECT_EQ(seek_callback(&action, 11, SEEK_SET), CURL_SEEKFUNC_FAIL);
    expect_pair("NetQueue: CURL seek callback out of bounds: 11 size: 10",
                "NetQueue: CURL seek callback out of bounds.");
    // Three bytes back from the current position would lie before the first byte. The statement
    // names the offset that was asked for.
    EXPECT_EQ(seek_callback(&action, -3, SEEK_CUR), CURL_SEEKFUNC_FAIL);
    expect_pair("NetQueue: CURL seek callback out of bounds: -3 size: 10",
                "NetQueue: CURL seek callback out of bounds.");
    // An origin of 3 is none of SEEK_SET, SEEK_CUR and SEEK_END.
    EXPECT_EQ(seek_callback(&action, 0, 3), CURL_SEEKFUNC_FAIL);
    expect_pair("NetQueue: CURL seek callback got invalid origin value: 3",
                "NetQueue: CURL seek callback got invalid origin value.");
    // The position 10 equals the size and is allowed: it stands at the end, with nothing left to
    // read. A seek that works makes no statement.
    EXPECT_EQ(seek_callback(&action, 10, SEEK_SET), CURL_SEEKFUNC_OK);
    EXPECT_TRUE(log().entries().empty());

    // The inner object is used directly, so the messages can be handed to it on the test's own
    // thread.
    NetQueuePrivate queue(settings_with(1));
    CURLMsg message{};
    message.msg = CURLMSG_NONE;
    queue.handle_message(nullptr, &message);
    expect_pair("NetQueue: Unrecognized CURL message: 0", "Unrecognized CURL message");
    message.msg = CURLMSG_DONE;
    // A finished transfer without its handle cannot be matched to a request, so it has to be
    // reported and passed over. The 1 in the statement is the value of CURLMSG_DONE.
    message.easy_handle = nullptr;
    queue.handle_message(nullptr, &message);
    expect_pair("NetQueue: CURL message handler called with no handle: 1",
                "CURL message handler called with no handle");
}

// ---- Option order -----------------------------------------------------------------------------

TEST_F(NetQueueTest, TransferOptionsInOrder) {
    NetQueueSettings settings = settings_with(1, &Recorder::instance().bindings());
    settings.ca_bundle = "/etc/test-ca.pem";
    settings.connect_timeout_ms = 45000;
    NetQueuePrivate queue(settings);

    // Sets up one transfer without running it and returns the options in the order they were set.
    // They are looked up under the transfer's handle and copied before reset() gives that handle
    // back.
    const auto options_for = [&](const std::shared_ptr<NetRequest>& request) {
        Recorder::instance().clear();
        NetAction action;
        action.request = request;
        action.transfer = queue.setup_transfer(action);
        EXPECT_NE(action.transfer, nullptr);
        std::vector<std::string> options = Recorder::instance().options()[action.transfer];
        action.reset(queue.curl);
        return options;
    };
    // What every transfer here begins with. The cases below replace single entries by index: 2 is
    // the agent, 12 the address and 14 the schemes a redirect may lead to. A row added or moved
    // here shifts these indexes.
    const std::vector<std::string> common = {
        "CURLOPT_HTTP_VERSION=2",
        "CURLOPT_ERRORBUFFER=pointer",
        "CURLOPT_USERAGENT=velmora-test-agent/2",
        "CURLOPT_LOW_SPEED_TIME=60",
        "CURLOPT_LOW_SPEED_LIMIT=30",
        "CURLOPT_FOLLOWLOCATION=1",
        "CURLOPT_MAXREDIRS=10",
        "CURLOPT_WRITEFUNCTION=function",
        "CURLOPT_XFERINFOFUNCTION=function",
        "CURLOPT_NOPROGRESS=0",
        "CURLOPT_HEADERFUNCTION=function",
        "CURLOPT_HEADERDATA=pointer",
        "CURLOPT_URL=https://example.org/a",
        "CURLOPT_PROTOCOLS=3",
        "CURLOPT_REDIR_PROTOCOLS=2",  // an https transfer follows https redirects only
        "CURLOPT_WRITEDATA=pointer",
        "CURLOPT_XFERINFODATA=pointer",
        "CURLOPT_PRIVATE=pointer",
        "CURLOPT_IPRESOLVE=0",
        "CURLOPT_ACCEPT_ENCODING=",
        "CURLOPT_COOKIEFILE=",
        "CURLOPT_CAINFO=/etc/test-ca.pem",
    };
    // Last of all, the TLS backend's own rows: Schannel (Windows) is told not to check
    // revocation.
#if defined(_WIN32)
    const std::vector<std::string> backend = {"CURLOPT_SSL_OPTIONS=2"};
#else
    const std::vector<std::string> backend = {};
#endif

    // Uses every field that adds an option. The cookies come out sorted by name, M before N. The
    // header without a value is dropped, and an empty "Expect:" is added, which keeps libcurl from
    // sending one of its own. The size is that of the body, 5.
    auto full = NetRequest::create("https://example.org/a");
    full->method = NetMethod::POST;
    full->body = "12345";
    full->pinned_keys = {"K1", "K2"};
    full->cookies = {{"N", "V"}, {"M", "W"}};
    full->timeout_ms = 20000;
    full->headers = {{"Accept", "text/plain"}, {"X-Empty", ""}};
    full->resume_from = 10;
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), {
                                        "CURLOPT_PINNEDPUBLICKEY=sha256//K1;sha256//K2",
                                        "CURLOPT_COOKIELIST=example.org\tTRUE\t/\tFALSE\t0\tM\tW",
                                        "CURLOPT_COOKIELIST=example.org\tTRUE\t/\tFALSE\t0\tN\tV",
                                        "CURLOPT_TIMEOUT_MS=20000",
                                        "CURLOPT_CONNECTTIMEOUT_MS=20000",  // the shorter limit
                                        "CURLOPT_HTTPHEADER=Accept:text/plain|Expect:",
                                        "CURLOPT_RESUME_FROM_LARGE=10",
                                        "CURLOPT_UPLOAD=1",
                                        "CURLOPT_CUSTOMREQUEST=POST",
                                        "CURLOPT_SEEKDATA=pointer",
                                        "CURLOPT_SEEKFUNCTION=function",
                                        "CURLOPT_READDATA=pointer",
                                        "CURLOPT_READFUNCTION=function",
                                        "CURLOPT_INFILESIZE=5",
                                    });
    expected.insert(expected.end(), backend.begin(), backend.end());
    EXPECT_EQ(options_for(full), expected);

    // The smallest request: no time limit, so the connect limit is the configured 45000, and a
    // negative resume position counts as none. The header option is set even though there are no
    // headers.
    auto plain = NetRequest::create("https://example.org/a");
    plain->user_agent = "own/3";
    plain->resume_from = -5;
    expected = common;
    expected[2] = "CURLOPT_USERAGENT=own/3";
    expected.insert(expected.end(), {
                                        "CURLOPT_CONNECTTIMEOUT_MS=45000",
                                        "CURLOPT_HTTPHEADER=",
                                        "CURLOPT_READDATA=pointer",
                                        "CURLOPT_READFUNCTION=function",
                                        "CURLOPT_INFILESIZE=0",
                                    });
    expected.insert(expected.end(), backend.begin(), backend.end());
    EXPECT_EQ(options_for(plain), expected);

    // The request's limit of 90000 is above the connect limit, so each keeps its own value, while
    // for 20000 above both became 20000. DELETE names its method but sets no upload and no
    // seeking. The body's size is still passed on.
    auto removal = NetRequest::create("https://example.org/a");
    removal->method = NetMethod::DELETE;
    removal->body = "xyz";
    removal->timeout_ms = 90000;  // longer than the connect limit
    expected = common;
    expected.insert(expected.end(), {
                                        "CURLOPT_TIMEOUT_MS=90000",
                                        "CURLOPT_CONNECTTIMEOUT_MS=45000",
                                        "CURLOPT_HTTPHEADER=",
                                        "CURLOPT_CUSTOMREQUEST=DELETE",
                                        "CURLOPT_READDATA=pointer",
                                        "CURLOPT_READFUNCTION=function",
                                        "CURLOPT_INFILESIZE=3",
                                    });
    expected.insert(expected.end(), backend.begin(), backend.end());
    EXPECT_EQ(options_for(removal), expected);

    // A plain http transfer may be redirected to either scheme; a PUT that brings its own
    // Expect header keeps it.
    auto put = NetRequest::create("http://example.org/a");
    put->method = NetMethod::PUT;
    // Written in lower case, and still recognised as the request's own Expect header: no empty one
    // is added behind it.
    put->headers = {{"expect", "100-continue"}};
    expected = common;
    expected[12] = "CURLOPT_URL=http://example.org/a";
    // 3 allows both schemes and 2 only https, as the entry for an https address above shows.
    expected[14] = "CURLOPT_REDIR_PROTOCOLS=3";
    expected.insert(expected.end(), {
                                        "CURLOPT_CONNECTTIMEOUT_MS=45000",
                                        "CURLOPT_HTTPHEADER=expect:100-continue",
                                        "CURLOPT_UPLOAD=1",
                                        "CURLOPT_CUSTOMREQUEST=PUT",
                                        "CURLOPT_SEEKDATA=pointer",
                                        "CURLOPT_SEEKFUNCTION=function",
                                        "CURLOPT_READDATA=pointer",
                                        "CURLOPT_READFUNCTION=function",
                                        "CURLOPT_INFILESIZE=0",
                                    });
    expected.insert(expected.end(), backend.begin(), backend.end());
    EXPECT_EQ(options_for(put), expected);
}

// Without a bundle, Schannel leaves the certificate to the system; the queue judges it in a
// pre-request callback. The TLS layers that judge it themselves get nothing more.
TEST_F(NetQueueTest, WithoutABundleSchannelTransfersJudgeTheServer) {
    // No bundle is set in these settings, unlike in the test before.
    NetQueuePrivate queue(settings_with(1, &Recorder::instance().bindings()));
    Recorder::instance().clear();
    NetAction action;
    action.request = NetRequest::create("https://example.org/a");
    action.transfer = queue.setup_transfer(action);
    ASSERT_NE(action.transfer, nullptr);
    std::vector<std::string> options = Recorder::instance().options()[action.transfer];
    action.reset(queue.curl);
#if defined(_WIN32)
    const std::vector<std::string> tail = {"CURLOPT_SSL_OPTIONS=2", "CURLOPT_PREREQFUNCTION=function",
                                           "CURLOPT_PREREQDATA=pointer"};
#else
    // The last option of the common part. Being at the very end shows that nothing was added
    // behind it.
    const std::vector<std::string> tail = {"CURLOPT_INFILESIZE=0"};
#endif
    // Has to hold before the next line steps back from the end by the length of `tail`.
    ASSERT_GE(options.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(options.end() - static_cast<std::ptrdiff_t>(tail.size()), options.end()), tail);
}

}  // namespace
}  // namespace velmora::net
