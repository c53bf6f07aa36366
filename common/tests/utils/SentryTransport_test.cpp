// The reporter against a local reporting service, through the real network queue.

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "EventSchema.h"
#include "LocalStore.h"
#include "RawStore.h"
#include "support/LogCapture.h"
#include "ProgramRun.h"
#include "velmora/logging/Log.h"
#include "velmora/net/NetBindings.h"
#include "velmora/net/NetQueue.h"
#include "velmora/serialization/Reader.h"
#include "velmora/serialization/Writer.h"
#include "velmora/sentry/ReporterInstall.h"

namespace velmora::sentry {
namespace {

using velmora::testing::LocalStore;
using velmora::testing::LogCapture;
using velmora::testing::RawStore;

// The expected X-Sentry-Auth header below spells this key out again, so both must change together.
constexpr const char* public_key = "0123456789abcdef0123456789abcdef";

// A queue, a reporter sending to it and the reporter's installation.
struct Reporter {
    // setopt: what the queue calls instead of libcurl's setopt; null: libcurl's own.
    explicit Reporter(ReporterSettings settings, decltype(net::NetBindings::easy_setopt) setopt = nullptr)
        : bindings(net::platform_bindings()) {
        // The queue gets a pointer to the bindings member just when a test replaces setopt;
        // otherwise its settings stay at their defaults. The declared destructor and the
        // unique_ptr members mean a Reporter is neither copied nor moved, so that pointer stays
        // valid.
        net::NetQueueSettings queue_settings;
        if (setopt != nullptr) {
            bindings.easy_setopt = setopt;
            queue_settings.bindings = &bindings;
        }
        // The order matters: the client's settings need the queue's address, and the installation
        // needs the finished client. From the installation on, log statements reach the reporter.
        queue = std::make_unique<net::NetQueue>(std::move(queue_settings));
        settings.queue = queue.get();
        client = std::make_unique<SentryClient>(std::move(settings));
        installed.emplace(*client);
    }
    // A test may have called finish() already; resetting an empty optional and an empty unique_ptr
    // does nothing, so the second call is harmless.
    ~Reporter() { finish(); }

    // Removes the reporter, then waits for every request submitted so far (destroying the
    // queue, which finishes them first).
    void finish() {
        // The client is left alive on purpose: tests read event_snapshot() and rate_limited_until
        // after finish(). Removing the installation first keeps lines logged while the queue shuts
        // down from reaching a reporter whose queue is going away.
        installed.reset();
        queue.reset();
    }

    // Declared before the queue and therefore destroyed after it, since the queue may hold a
    // pointer to it.
    net::NetBindings bindings;
    std::unique_ptr<net::NetQueue> queue;
    std::unique_ptr<SentryClient> client;
    std::optional<ScopedReporterInstall> installed;
};

// Just the two settings needed to send; scrub list, release, tags and extra stay at their
// defaults, which is what the empty template test relies on.
ReporterSettings settings_for(const LocalStore& store) {
    return {.store_url = store.store_url(), .public_key = public_key};
}

// Returns a reference into the event, so the event must outlive the result and must not be a
// temporary. An event without the "values" entry gives a shared empty vector instead.
const std::vector<Breadcrumb>& history_of(const SentryEvent& event) {
    static const std::vector<Breadcrumb> none;
    const auto found = event.breadcrumbs->find("values");
    return found == event.breadcrumbs->end() ? none : found->second;
}

// Uses EXPECT because ASSERT needs a function returning void. After text that does not parse, the
// test is marked failed but goes on with whatever value the reader left.
Json::Value parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

// Follows one report from the log statements to the request body. Two breadcrumb statements fill
// the history, the error statement sends the event, and finish() waits for the transfer, so
// received() is complete when it is read. The request is then compared with the captured log lines
// and with the client's own snapshot.
TEST(SentryTransport, OneErrorStatementPostsOneEvent) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    ReporterSettings settings = settings_for(store);
    settings.scrub_list = {"hunter2"};
    settings.release = "1.0.0";
    settings.platform = "native";
    settings.tags = {{"os", "linux"}};
    settings.extra = {{"build", "001"}};
    Reporter reporter(std::move(settings));

    VELMORA_LOG_BREADCRUMB(Warning, update, "default") << "backup of hunter2 failed";
    VELMORA_LOG_BREADCRUMB(Info, network, "default") << "retrying";
    // Has to stay directly above the error statement: the culprit contains that statement's line
    // number, and a line put between the two would make the comparison below fail.
    const int line = __LINE__ + 1;
    VELMORA_LOG_ERROR(Error) << "Update failed for hunter2!";
    // The snapshot supplies the event id and timestamp, which are new for each event and could not
    // be written down as expected values.
    const SentryEvent event = reporter.client->event_snapshot();
    reporter.finish();

    const std::vector<LocalStore::Received> received = store.received();
    ASSERT_EQ(received.size(), 1u);
    const LocalStore::Received& post = received[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/api/1234567/store/");
    // The whole list of values is compared, so a header sent twice fails as well as a wrong one.
    EXPECT_EQ(post.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(post.header_values("X-Sentry-Auth"),
              std::vector<std::string>{"Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
                                       "sentry_client=sentry-light-native/0.1"});
    EXPECT_EQ(post.header_values("User-Agent"), std::vector<std::string>{"sentry-light-native/0.1"});
    // Searches the raw body, so the scrubbed word is ruled out in breadcrumbs, message and other
    // members alike.
    EXPECT_EQ(post.body.find("hunter2"), std::string::npos);

    // The body is the template as the writer lays it out (pinned by the documents' own tests);
    // here its content counts. The variable parts come from the log lines and the template.
    // The queue's worker logs from its own thread, so its lines may fall between these: each
    // statement's line is found by its text.
    const std::vector<std::string> warning = log.containing("] backup of hunter2 failed");
    const std::vector<std::string> info = log.containing("] retrying");
    const std::vector<std::string> error = log.containing("] Update failed for hunter2!");
    ASSERT_EQ(warning.size(), 1u);
    ASSERT_EQ(info.size(), 1u);
    ASSERT_EQ(error.size(), 1u);
    const std::vector<Breadcrumb>& history = history_of(event);
    ASSERT_GE(history.size(), 2u);
    ASSERT_EQ(event.event_id->size(), 32u);
    EXPECT_EQ((*event.event_id)[12], '4');
    const Json::Value body = parse(post.body);
    // JsonCpp returns member names sorted, so the expected lists are alphabetical whatever order
    // the writer uses. Comparing the full list also catches an unexpected member.
    EXPECT_EQ(body.getMemberNames(), (std::vector<std::string>{"breadcrumbs", "culprit", "event_id", "extra", "message",
                                                               "platform", "release", "tags", "timestamp"}));
    const Json::Value& values = body["breadcrumbs"]["values"];
    // Exactly two: the error statement's own line is not among the breadcrumbs of the event it
    // sends.
    ASSERT_EQ(values.size(), 2u);
    const struct {
        const char* category;
        const char* level;
        // A breadcrumb's message is the whole log line, header included. The log keeps "hunter2",
        // so the captured warning is scrubbed here before it is compared; the second line has
        // nothing to scrub.
        std::string message;
    } crumbs[] = {{"update", "warning", scrub_text(warning[0], {"hunter2"})}, {"network", "info", info[0]}};
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        EXPECT_EQ(values[i].getMemberNames(),
                  (std::vector<std::string>{"category", "level", "message", "timestamp", "type"}));
        EXPECT_EQ(values[i]["category"].asString(), crumbs[i].category);
        EXPECT_EQ(values[i]["level"].asString(), crumbs[i].level);
        EXPECT_EQ(values[i]["message"].asString(), crumbs[i].message);
        EXPECT_TRUE(values[i]["timestamp"].isInt64());
        EXPECT_EQ(values[i]["timestamp"].asInt64(), *history[i].timestamp);
        EXPECT_EQ(values[i]["type"].asString(), "default");
    }
    // The culprit is the source file's name without its extension and the line in parentheses. The
    // message is that culprit plus the scrubbed statement text, so the level and time of the log
    // line's header do not appear in it.
    const std::string culprit = "SentryTransport_test(" + std::to_string(line) + ")";
    EXPECT_EQ(body["culprit"].asString(), culprit);
    EXPECT_EQ(body["event_id"].asString(), *event.event_id);
    EXPECT_EQ(body["extra"].getMemberNames(), std::vector<std::string>{"build"});
    EXPECT_EQ(body["extra"]["build"].asString(), "001");
    EXPECT_EQ(body["message"].asString(), culprit + " Update failed for ...!");
    EXPECT_EQ(body["platform"].asString(), "native");
    EXPECT_EQ(body["release"].asString(), "1.0.0");
    ASSERT_EQ(body["tags"].size(), 1u);
    // Tags are written as an array of name and value pairs, while extra is an object with named
    // members.
    EXPECT_EQ(body["tags"][0].size(), 2u);
    EXPECT_EQ(body["tags"][0][0].asString(), "os");
    EXPECT_EQ(body["tags"][0][1].asString(), "linux");
    EXPECT_TRUE(body["timestamp"].isInt64());
    EXPECT_EQ(body["timestamp"].asInt64(), *event.timestamp);
    EXPECT_EQ(error[0].rfind("[Error: ", 0), 0u);
    EXPECT_EQ(log.containing("NetQueue: Action finalized: " + store.store_url()).size(), 1u);
    // What arrived is the event as written, byte for byte: nothing on the way (either
    // platform's libcurl, its encodings or line ends) changed it. The worker's own lines are
    // breadcrumbs too and may join the history after the event was written, so the snapshot is
    // compared with the history it had when the event went out.
    SentryEvent posted = event;
    const auto history_values = posted.breadcrumbs->find("values");
    ASSERT_NE(history_values, posted.breadcrumbs->end());
    ASSERT_GE(history_values->second.size(), values.size());
    // Keeps as many breadcrumbs as the body holds and drops the later ones: with five in the
    // snapshot and two in the body, entries 2 to 4 go. Without this, lines logged by the worker
    // after sending would make the comparison fail at random.
    history_values->second.erase(history_values->second.begin() + values.size(), history_values->second.end());
    EXPECT_EQ(post.body, serialization::to_json_text(posted));
}

// Mixes ordinary entries with "...", which is replaced by itself, and an empty entry, which
// changes nothing; neither may disturb the others or loop. "hunter2 and hunter2..." becomes "...
// and ......", because the three dots already in the text follow the three inserted ones.
TEST(SentryTransport, ScrubEntriesNeverReachTheService) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    ReporterSettings settings = settings_for(store);
    settings.scrub_list = {"hunter2", "...", "", "/home/ada"};
    Reporter reporter(std::move(settings));
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "copying /home/ada/game to /home/ada/game.backup";
    VELMORA_LOG_ERROR(Error) << "hunter2 and hunter2... were rejected";
    reporter.finish();

    const std::vector<LocalStore::Received> received = store.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body.find("hunter2"), std::string::npos);
    EXPECT_EQ(received[0].body.find("/home/ada"), std::string::npos);
    const Json::Value body = parse(received[0].body);
    EXPECT_EQ(body["message"].asString(), body["culprit"].asString() + " ... and ...... were rejected");
    const std::string crumb = body["breadcrumbs"]["values"][0]["message"].asString();
    EXPECT_NE(crumb.find("] copying .../game to .../game.backup"), std::string::npos) << crumb;
    EXPECT_EQ(log.containing("hunter2 and hunter2... were rejected").size(), 1u);  // the log keeps it
}

TEST(SentryTransport, EventCarriesTheLatestThreeHundredBreadcrumbs) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    Reporter reporter(settings_for(store));
    // One more than the history holds, so the first crumb has to go. The entry at index i is then
    // crumb i + 2: index 0 holds crumb 2 and index 299 holds crumb 301. The dot after the number
    // keeps "crumb 2." from also matching crumb 20.
    for (int i = 1; i <= 301; ++i) {
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "crumb " << i << ".";
    }
    // The error-only statement must reach the reporter like an ordinary one and give the same
    // culprit and message form, without adding itself to the 300 breadcrumbs.
    VELMORA_LOG_ERROR_ONLY(Error) << "alone";
    reporter.finish();

    const std::vector<LocalStore::Received> received = store.received();
    ASSERT_EQ(received.size(), 1u);
    const Json::Value body = parse(received[0].body);
    const Json::Value& values = body["breadcrumbs"]["values"];
    ASSERT_EQ(values.size(), 300u);
    for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
        const std::string message = values[i]["message"].asString();
        ASSERT_NE(message.find("] crumb " + std::to_string(i + 2) + "."), std::string::npos) << message;
    }
    EXPECT_EQ(body["culprit"].asString().rfind("SentryTransport_test(", 0), 0u);
    EXPECT_EQ(body["message"].asString(), body["culprit"].asString() + " alone");
    EXPECT_FALSE(body.isMember("extra"));
}

TEST(SentryTransport, EmptyTemplateSendsNoExtraNoBreadcrumbsAndEmptyTags) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    Reporter reporter(settings_for(store));
    VELMORA_LOG_ERROR(Error) << "first thing";
    reporter.finish();
    const std::vector<LocalStore::Received> received = store.received();
    ASSERT_EQ(received.size(), 1u);
    const Json::Value body = parse(received[0].body);
    // No release while none is set up (the service refuses an empty one); the platform is the
    // default one.
    EXPECT_EQ(body.getMemberNames(),
              (std::vector<std::string>{"culprit", "event_id", "message", "platform", "tags", "timestamp"}));
    EXPECT_EQ(body["platform"].asString(), "native");
    EXPECT_NE(received[0].body.find("\t\"tags\" : [],\n"), std::string::npos);
}

// The checker that every local service runs on the events it receives finds what the service
// would refuse or drop.
TEST(SentryTransport, TheSchemaCheckFindsWhatTheServiceRefuses) {
    const std::string id = R"("event_id":"0123456789abcdef0123456789abcdef","timestamp":1700000000)";
    const std::string crumb = R"({"category":"update","message":"m","timestamp":1700000000,"type":"default","level":)";
    const struct {
        std::string document;
        std::size_t problems;
    } cases[] = {
        {"{" + id + R"(,"platform":"native","release":"1.0","tags":[["os","linux"]],"message":"m","culprit":"c"})", 0},
        {"{" + id + R"(,"breadcrumbs":{"values":[)" + crumb + R"("error"}]}})", 0},
        {"{" + id + R"(,"release":""})", 1},
        {"{" + id + R"(,"platform":""})", 1},
        {"{" + id + R"(,"platform":"linux"})", 1},
        {"{" + id + R"(,"breadcrumbs":{"values":[)" + crumb + R"("exception"}]}})", 1},
        {"{" + id + R"(,"level":"exception"})", 1},
        {"{" + id + R"(,"tags":[["os"]]})", 1},
        {"{" + id + R"(,"timestamp2":1})", 1},
        {R"({"event_id":"0123456789ABCDEF0123456789ABCDEF","timestamp":1})", 1},
        {R"({"event_id":"0123456789abcdef0123456789abcdef","timestamp":"soon"})", 1},
        {R"({"timestamp":1})", 1},
        {"not json", 1},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> problems = velmora::testing::event_schema_problems(c.document);
        EXPECT_EQ(problems.size(), c.problems) << c.document << (problems.empty() ? "" : "\n" + problems[0]);
    }
}

// The lines the reporter itself made (source file SentryAPI), each as its level, ": " and its
// message, in the order they were written.
std::vector<std::string> reporter_lines(const LogCapture& log) {
    std::vector<std::string> result;
    for (const std::string& line : log.lines()) {
        const std::size_t source = line.find(": SentryAPI(");
        // Without a source match this stays npos, so the single test of message below covers a
        // line from another source and a header without its end.
        const std::size_t message = source == std::string::npos ? source : line.find(")] ", source);
        if (line.rfind("[", 0) != 0 || message == std::string::npos) {
            continue;
        }
        // The level runs from behind the '[' to the first ": ": in "[Info: " that is found at
        // index 5, so four characters are taken. Adding 3 skips the ")] " before the text.
        result.push_back(line.substr(1, line.find(": ") - 1) + ": " + line.substr(message + 3));
    }
    return result;
}

// The problem the answer reader records for text that is not JSON.
std::string parse_problem(const std::string& text) {
    serialization::ReadContext root{"Deserializing account response"};
    serialization::parse_json(text.data(), text.size(), root);
    EXPECT_EQ(root.errors().size(), 1u);
    // The test has already failed if there is no error; the check avoids dereferencing the end of
    // an empty container.
    return root.errors().empty() ? std::string() : root.errors().begin()->first + ": " + root.errors().begin()->second;
}

// An answer with an id and `count` more members m00, m01, ...
std::string many_members(int count) {
    std::string text = R"({"id":"abc")";
    for (int i = 0; i < count; ++i) {
        text += ",\"m" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

// The reporter's lines for an answer with more than ten unknown members m00, m01, ...
std::vector<std::string> ten_warnings_and(int rest) {
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) {
        lines.push_back("Warning: Deserializing account response.m0" + std::to_string(i) + ": Unknown key");
    }
    lines.push_back("Warning: ... and " + std::to_string(rest) + " more unknown keys");
    return lines;
}

struct AnswerCase {
    const char* name;
    int status;
    httplib::Headers headers;
    std::string body;
    std::vector<std::string> lines;             // the reporter's lines, "Level: message", in order
    std::optional<std::int64_t> pause_seconds;  // empty: the pause stays open (0)
    const char* verdict;
    // The event is first redirected (302) by an answer with "Retry-After: 86400"; the answer
    // above comes from where it leads.
    bool redirected = false;
};

TEST(SentryTransport, AnswersOfTheService) {
    constexpr const char* finalized = "NetQueue: Action finalized: ";
    constexpr const char* failed = "NetQueue: Action failed in finalization: ";
    // clang-format off
    const std::vector<AnswerCase> cases = {
        {"accepted", 200, {}, R"({"id":"abc"})", {}, std::nullopt, finalized},
        {"accepted, other members warn", 200, {}, R"({"id":"abc","other":1,"more":"x"})",
         {"Warning: Deserializing account response.more: Unknown key",
          "Warning: Deserializing account response.other: Unknown key"},
         std::nullopt, finalized},
        {"empty body", 200, {}, "", {"Error: " + parse_problem(""), "Error: Deserialization failed"}, std::nullopt,
         failed},
        {"id not a string", 200, {}, R"({"id":5,"other":1})",
         {"Error: Deserializing account response.id: Expected string value",
          "Warning: Deserializing account response.other: Unknown key", "Error: Deserialization failed"},
         std::nullopt, failed},
        {"too large", 413, {}, "", {"Error: Payload too large response."}, std::nullopt, failed},
        {"429 for 120 s", 429, {{"Retry-After", "120"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 120 seconds."}, 120, failed},
        {"503 for 2.6 s", 503, {{"Retry-After", "2.6"}}, "",
         {"Info: Rate limiting activated (503). Instructed to back off for 3 seconds."}, 3, failed},
        {"429 for 2.4 s", 429, {{"retry-after", "2.4"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 2 seconds."}, 2, failed},
        {"429 without Retry-After", 429, {}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 60 seconds."}, 60, failed},
        {"503 with an empty Retry-After", 503, {{"Retry-After", ""}}, "",
         {"Info: Rate limiting activated (503). Instructed to back off for 60 seconds."}, 60, failed},
        {"429 with an HTTP date", 429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 0 seconds."}, 0, failed},
        {"429 with an infinite pause", 429, {{"Retry-After", "1e999"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 60 seconds."}, 60, failed},
        // The status, a blank and the (empty) error text of a transfer that succeeded.
        {"server error", 500, {}, "oops", {"Error: 500 "}, std::nullopt, failed},
        {"many unknown members: ten warnings and a count", 200, {}, many_members(25), ten_warnings_and(15),
         std::nullopt, finalized},
        {"longer than 64 KiB", 200, {}, R"({"id":"abc","pad":")" + std::string(70000, ' ') + "\"}",
         {"Error: Answer too large: more than 65536 bytes; transfer stopped."}, std::nullopt, failed},
        {"a long 429 still pauses", 429, {{"Retry-After", "120"}}, std::string(100000, ' '),
         {"Error: Answer too large: more than 65536 bytes; transfer stopped.",
          "Info: Rate limiting activated (429). Instructed to back off for 120 seconds."},
         120, failed},
        // Neither a usable number nor a date: the default pause, and the statement says so.
        {"429 for -30 s", 429, {{"Retry-After", "-30"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 60 seconds."}, 60, failed},
        {"429 with a word", 429, {{"Retry-After", "soon"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 60 seconds."}, 60, failed},
        {"429 with an impossible date", 429, {{"Retry-After", "Tue, 31 Nov 2023 22:14:50 GMT"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 60 seconds."}, 60, failed},
        // Only the last answer's headers count.
        {"302 with Retry-After, then 429 without", 429, {}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 60 seconds."}, 60, failed, true},
        {"302 with Retry-After, then 200", 200, {}, R"({"id":"abc"})", {}, std::nullopt, finalized, true},
        // The service's quota limits, on any answer; on a 429 they replace Retry-After.
        {"429 with rate limits", 429, {{"X-Sentry-Rate-Limits", "3600::organization"}, {"Retry-After", "60"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 3600 seconds."}, 3600, failed},
        {"200 with rate limits", 200, {{"X-Sentry-Rate-Limits", "3600::organization"}}, R"({"id":"abc"})",
         {"Info: Rate limiting activated (200). Instructed to back off for 3600 seconds."}, 3600, finalized},
        {"503 with rate limits", 503, {{"X-Sentry-Rate-Limits", "120:error:project"}}, "",
         {"Info: Rate limiting activated (503). Instructed to back off for 120 seconds."}, 120, failed},
        {"500 with rate limits", 500, {{"X-Sentry-Rate-Limits", "120:default:project:quota"}}, "oops",
         {"Info: Rate limiting activated (500). Instructed to back off for 120 seconds.", "Error: 500 "}, 120,
         failed},
        {"the longest limit for error events wins", 429,
         {{"X-Sentry-Rate-Limits", "60:error:key, 2700:default;security:organization, 7200:transaction:key"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 2700 seconds."}, 2700, failed},
        {"200 with limits for other categories", 200, {{"X-Sentry-Rate-Limits", "60:transaction;session:key"}},
         R"({"id":"abc"})", {}, std::nullopt, finalized},
        {"429 with limits for other categories: nothing paused", 429,
         {{"X-Sentry-Rate-Limits", "60:transaction:key"}, {"Retry-After", "120"}}, "", {}, std::nullopt, failed},
        {"429 with a malformed rate-limit header: Retry-After", 429,
         {{"X-Sentry-Rate-Limits", "soon"}, {"Retry-After", "120"}}, "",
         {"Info: Rate limiting activated (429). Instructed to back off for 120 seconds."}, 120, failed},
    };
    // clang-format on
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::Replayed::dropped);
        LocalStore store;
        store.respond([&c](const httplib::Request& request, httplib::Response& response) {
            if (c.redirected && velmora::testing::is_store_path(request.path)) {
                response.status = 302;
                response.set_header("Location", "/answer");
                response.set_header("Retry-After", "86400");
                return;
            }
            response.status = c.status;
            for (const auto& [name, value] : c.headers) {
                response.set_header(name, value);
            }
            response.set_content(c.body, "application/json");
        });
        Reporter reporter(settings_for(store));
        const std::int64_t before = now_ms();
        VELMORA_LOG_ERROR(Error) << "reported";
        reporter.finish();
        const std::int64_t after = now_ms();

        EXPECT_EQ(store.received().size(), c.redirected ? 2u : 1u);
        EXPECT_EQ(reporter_lines(log), c.lines);
        // Plain records: the reporter's own lines never become breadcrumbs.
        const SentryEvent event = reporter.client->event_snapshot();
        for (const Breadcrumb& crumb : history_of(event)) {
            EXPECT_EQ(crumb.message->find(": SentryAPI("), std::string::npos) << *crumb.message;
        }
        EXPECT_EQ(log.containing(c.verdict).size(), 1u);
        const std::int64_t pause = reporter.client->rate_limited_until.load();
        if (c.pause_seconds) {
            EXPECT_GE(pause, before + 1000 * *c.pause_seconds);
            EXPECT_LE(pause, after + 1000 * *c.pause_seconds);
        } else {
            EXPECT_EQ(pause, 0);
        }
    }
}

// The length a "Rate limiting activated" statement names; -1 when there is no such statement.
std::int64_t stated_pause(const LogCapture& log) {
    const std::vector<std::string> lines = log.containing("Instructed to back off for ");
    if (lines.size() != 1) {
        return -1;
    }
    const std::size_t at = lines[0].find("back off for ") + 13;
    return std::stoll(lines[0].substr(at, lines[0].find(' ', at) - at));
}

// `time` (seconds since 1970) in the HTTP date form `format` (strftime), written by the C
// library. "%e" (not every C library has it) is the day of the month padded with a blank.
std::string http_date(std::int64_t time, std::string format) {
    const std::time_t t = static_cast<std::time_t>(time);
    const std::tm* parts = std::gmtime(&t);
    const std::size_t day = format.find("%e");
    if (day != std::string::npos) {
        char padded[3];
        std::snprintf(padded, sizeof padded, "%2d", parts->tm_mday);
        format.replace(day, 2, padded);
    }
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, format.c_str(), parts);
    return std::string(text, length);
}

// A Retry-After date 90 s ahead (in each form the standard gives) pauses until then: the
// statement names the pause that was set, 90 s (89 when the date's whole second has nearly
// passed).
TEST(SentryTransport, ARetryAfterDatePausesUntilThen) {
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        SCOPED_TRACE(format);
        LogCapture log(LogCapture::Replayed::dropped);
        LocalStore store;
        store.respond([format](const httplib::Request&, httplib::Response& response) {
            response.status = 429;
            response.set_header("Retry-After", http_date(now_ms() / 1000 + 90, format));
        });
        Reporter reporter(settings_for(store));
        const std::int64_t before = now_ms();
        VELMORA_LOG_ERROR(Error) << "reported";
        reporter.finish();
        const std::int64_t after = now_ms();
        const std::int64_t seconds = stated_pause(log);
        EXPECT_TRUE(seconds == 89 || seconds == 90) << seconds;
        const std::int64_t pause = reporter.client->rate_limited_until.load();
        EXPECT_GE(pause - 1000 * seconds, before);
        EXPECT_LE(pause - 1000 * seconds, after);
    }
}

// "Retry-After:120", without the optional blank after the colon, is the same header.
TEST(SentryTransport, ARetryAfterWithoutBlankCounts) {
    LogCapture log(LogCapture::Replayed::dropped);
    RawStore store(
        "HTTP/1.1 429 Too Many Requests\r\nRetry-After:120\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Reporter reporter({.store_url = store.store_url(), .public_key = public_key});
    const std::int64_t before = now_ms();
    VELMORA_LOG_ERROR(Error) << "reported";
    reporter.finish();
    const std::int64_t after = now_ms();
    EXPECT_EQ(store.received().size(), 1u);
    EXPECT_EQ(reporter_lines(log),
              std::vector<std::string>{"Info: Rate limiting activated (429). Instructed to back off for 120 seconds."});
    const std::int64_t pause = reporter.client->rate_limited_until.load();
    EXPECT_GE(pause, before + 120'000);
    EXPECT_LE(pause, after + 120'000);
}

// After an answer with "X-Sentry-Rate-Limits: 3600::organization", a 429 or a 200, the next
// error statement sends nothing.
TEST(SentryTransport, RateLimitsStopTheNextEvent) {
    for (const int status : {429, 200}) {
        SCOPED_TRACE(status);
        LogCapture log(LogCapture::Replayed::dropped);
        LocalStore store;
        store.respond([status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_header("X-Sentry-Rate-Limits", "3600::organization");
            response.set_content(R"({"id":"abc"})", "application/json");
        });
        Reporter reporter(settings_for(store));
        VELMORA_LOG_ERROR(Error) << "first";
        ASSERT_TRUE(
            log.wait_for(status == 200 ? "NetQueue: Action finalized: " : "NetQueue: Action failed in finalization: "));
        VELMORA_LOG_ERROR(Error) << "second";
        reporter.finish();
        const std::vector<LocalStore::Received> received = store.received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_NE(received[0].body.find(") first"), std::string::npos);
        EXPECT_EQ(stated_pause(log), 3600);
        EXPECT_GT(reporter.client->rate_limited_until.load(), now_ms() + 3'500'000);
    }
}

TEST(SentryTransport, ClosedPauseSendsNothing) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    Reporter reporter(settings_for(store));
    // One hour ahead, in milliseconds; the reporter counts as paused while the clock is behind
    // this value.
    reporter.client->rate_limited_until = now_ms() + 3'600'000;
    VELMORA_LOG_ERROR(Error) << "dropped while paused";
    // Opening the pause right after the first statement means that the event has to be dropped
    // while its statement is made. A check made later, when the queue gets to the request, could
    // find the pause open and send it.
    reporter.client->rate_limited_until = 0;
    VELMORA_LOG_ERROR(Error) << "sent once open";
    reporter.finish();
    const std::vector<LocalStore::Received> received = store.received();
    ASSERT_EQ(received.size(), 1u);  // the queue runs in order: a first event would have come first
    EXPECT_NE(received[0].body.find(") sent once open"), std::string::npos);
}

// Shows that the pause is also looked at during a transfer. The statement is made while the pause
// is open, so the request goes out, and the handler closes the pause before it answers. The client
// must then give up a transfer already under way.
TEST(SentryTransport, PauseClosingWhileTheAnswerArrivesAbortsIt) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    Reporter reporter(settings_for(store));
    // An atomic, because the handler writes it on the server's thread while the transfer reads it
    // on the queue's. The address stays valid since finish() keeps the client alive.
    std::atomic<std::int64_t>* pause = &reporter.client->rate_limited_until;
    store.respond([pause](const httplib::Request&, httplib::Response& response) {
        pause->store(now_ms() + 3'600'000);  // another answer asked for a pause meanwhile
        response.status = 200;
        // A long answer that trickles in, a byte every 20 ms, until the client goes away. (With a
        // known length the server does not compress it, which would hold the bytes back.)
        constexpr std::size_t length = 3000;
        // At 20 ms a byte the 3000 bytes would take about a minute, which leaves ample time for
        // the abort to come first. The first byte goes out at once so that the client starts
        // receiving. Returning the result of write() ends the answer once the connection is gone.
        response.set_content_provider(length, "application/json",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                          }
                                          return sink.write(" ", 1);
                                      });
    });
    VELMORA_LOG_ERROR(Error) << "answer will be cut";
    reporter.finish();
    EXPECT_EQ(store.received().size(), 1u);
    // An aborted transfer is logged twice, as aborted and as failed in finalization, so both lines
    // are expected once.
    EXPECT_EQ(log.containing("NetQueue: Action aborted: " + store.store_url()).size(), 1u);
    EXPECT_EQ(log.containing("NetQueue: Action failed in finalization: ").size(), 1u);
}

// The order of ReporterInstall.h's example: the reporter goes before its queue, while an answer
// is still on its way; that answer still closes the pause, and nothing touches the reporter.
TEST(SentryTransport, AReporterMayGoBeforeItsQueueWhileAnAnswerIsOnItsWay) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A promise throws when it is set a second time, so call_once covers a handler that runs more
    // than once. The shared future likewise lets more than one call wait for the release.
    std::once_flag once;
    store.respond([&](const httplib::Request&, httplib::Response& response) {
        std::call_once(once, [&] { arrived.set_value(); });
        // The limit keeps the server's thread from waiting forever if the test ends early and the
        // release is not given.
        released.wait_for(std::chrono::seconds(30));
        response.status = 429;
        response.set_header("Retry-After", "5");
        response.set_content(R"({"detail":"slow down"})", "application/json");
    });
    // Built by hand because Reporter::finish() destroys the queue and keeps the client, the
    // reverse of the order tested here.
    auto queue = std::make_unique<net::NetQueue>();
    auto client = std::make_unique<SentryClient>(
        ReporterSettings{.store_url = store.store_url(), .public_key = public_key, .queue = queue.get()});
    {
        // The inner block removes the installation before the client it refers to is destroyed.
        const ScopedReporterInstall installed(*client);
        VELMORA_LOG_ERROR(Error) << "answered late";
    }
    // Waiting until the service has the request makes sure that the client is destroyed while the
    // answer is still pending, and not before the transfer began.
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    client.reset();
    release.set_value();
    // The pause is handled and logged although the client is gone, so what the answer needs has to
    // live as long as the request. Destroying the queue afterwards finishes the request, which
    // makes the closing line certain to be in the log.
    EXPECT_TRUE(log.wait_for("Rate limiting activated (429). Instructed to back off for 5 seconds."));
    queue.reset();
    EXPECT_EQ(log.containing("NetQueue: Action failed in finalization: " + store.store_url()).size(), 1u);
}

// A server that never answers "100 Continue" gets the event at once: the upload does not ask
// for one (which would hold the body back for a second).
TEST(SentryTransport, AServerThatIgnoresExpectGetsTheEvent) {
    LogCapture log(LogCapture::Replayed::dropped);
    RawStore store(RawStore::Answer::ACCEPTED);
    Reporter reporter({.store_url = store.store_url(), .public_key = public_key});
    VELMORA_LOG_ERROR(Error) << "sent straight away";
    reporter.finish();
    const std::vector<RawStore::Received> received = store.received();
    ASSERT_EQ(received.size(), 1u);
    std::string head = received[0].head;
    // Header names ignore letter case, so the head is lowered before the search. The unsigned char
    // matters: tolower() is undefined for negative values. The line break in the search text ties
    // the match to the start of a header line.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(head.find("\r\nexpect:"), std::string::npos) << received[0].head;
    EXPECT_NE(parse(received[0].body)["message"].asString().find(") sent straight away"), std::string::npos);
    EXPECT_EQ(log.containing("NetQueue: Action finalized: " + store.store_url()).size(), 1u);
}

struct ProbeRun {
    std::vector<std::string> lines;
    // Stays -1 when the process prints no figure, which then fails the check that it is above 0.
    long peak_rss_kib = -1;
};

// Runs the reporting process against `store_url`.
ProbeRun run_probe(const std::string& store_url) {
    ProbeRun run;
    const velmora::testing::ProgramRun probe = velmora::testing::run_program(VELMORA_ANSWER_PROBE, store_url);
    const std::string& output = probe.output;
    EXPECT_EQ(probe.exit_code, 0) << output;
    std::size_t start = 0;
    // Takes complete lines, so text after the last line end is ignored. The offsets 6 and 13 are
    // the lengths of the prefixes "line: " and "peak_rss_kib ", and lines with neither prefix are
    // skipped.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = output.substr(start, end - start);
        if (line.rfind("line: ", 0) == 0) {
            run.lines.push_back(line.substr(6));
        } else if (line.rfind("peak_rss_kib ", 0) == 0) {
            run.peak_rss_kib = std::stol(line.substr(13));
        }
    }
    return run;
}

// A gigabyte of answer, as it is or as a megabyte of gzip, is read no further than the
// reporter's limit: the reporting process stays small and writes a handful of lines.
TEST(SentryTransport, AGigabyteAnswerKeepsTheReporterSmall) {
    constexpr std::uint64_t gigabyte = std::uint64_t{1} << 30;
    for (const RawStore::Answer kind : {RawStore::Answer::HUGE, RawStore::Answer::GZIP_BOMB}) {
        SCOPED_TRACE(kind == RawStore::Answer::HUGE ? "plain" : "gzip");
        RawStore store(kind, gigabyte);
        const ProbeRun run = run_probe(store.store_url());
        ASSERT_EQ(store.received().size(), 1u);
        EXPECT_GT(run.peak_rss_kib, 0);
        // 65536 KiB is 64 MiB, a sixteenth of the answer, so a process that kept the whole answer
        // in memory would fail clearly.
        EXPECT_LT(run.peak_rss_kib, 64 * 1024);
        EXPECT_LE(run.lines.size(), 12u);
        std::vector<std::string> reporter;
        for (const std::string& line : run.lines) {
            if (line.find(": SentryAPI(") != std::string::npos) {
                reporter.push_back(line.substr(line.find(")] ") + 3));
            }
        }
        EXPECT_EQ(reporter, std::vector<std::string>{"Answer too large: more than 65536 bytes; transfer stopped."});
        // Bytes sent say something just for the plain answer: the gzip form is about a megabyte in
        // full and would pass even if it were read to the end. A sixteenth of the gigabyte leaves
        // room for data buffered on the way.
        if (kind == RawStore::Answer::HUGE) {
            EXPECT_LT(store.sent(), gigabyte / 16);  // the transfer stopped early
        }
    }
}

// Past the backlog's limit reports are dropped, breadcrumbs are not; once the held events have
// ended one warning counts the dropped ones, and reports are sent again.
TEST(SentryTransport, ADrainedBacklogSendsAgain) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    store.respond([released](const httplib::Request&, httplib::Response& response) {
        released.wait_for(std::chrono::seconds(30));
        response.status = 200;
        response.set_content(R"({"id":"abc"})", "application/json");
    });
    ReporterSettings settings = settings_for(store);
    settings.max_backlog = 2;
    Reporter reporter(std::move(settings));
    for (int i = 1; i <= 5; ++i) {
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "crumb " << i;
        VELMORA_LOG_ERROR(Error) << "burst " << i;
    }
    release.set_value();
    const std::string warning = "3 error reports dropped: 2 events were already waiting to be sent.";
    ASSERT_TRUE(log.wait_for(warning));
    VELMORA_LOG_ERROR(Error) << "after the backlog drained";
    reporter.finish();

    const std::vector<LocalStore::Received> received = store.received();
    ASSERT_EQ(received.size(), 3u);
    // The two held events run side by side, so the service may see either one first.
    const bool in_order = received[0].body.find(") burst 1") != std::string::npos;
    EXPECT_NE(received[in_order ? 0 : 1].body.find(") burst 1"), std::string::npos);
    EXPECT_NE(received[in_order ? 1 : 0].body.find(") burst 2"), std::string::npos);
    EXPECT_NE(received[2].body.find(") after the backlog drained"), std::string::npos);
    const Json::Value last = parse(received[2].body);
    std::size_t crumbs = 0;
    for (const Json::Value& crumb : last["breadcrumbs"]["values"]) {
        crumbs += crumb["message"].asString().find("] crumb ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(crumbs, 5u);
    EXPECT_EQ(log.containing("error reports dropped").size(), 1u);
}

// 6,000 error statements, each with a history of 300 breadcrumbs, against a service that holds
// every request: at most 30 events are under way at once, the process stays small, and one
// warning counts the dropped reports once the held ones have ended.
TEST(SentryTransport, ABacklogOfThirtyEventsAtMost) {
    RawStore store(RawStore::Answer::HOLD);
    const ProbeRun run = run_probe(store.store_url() + " 6000 300");
    EXPECT_GT(run.peak_rss_kib, 0);
    EXPECT_LT(run.peak_rss_kib, 64 * 1024);
    std::size_t started = 0;
    std::vector<std::string> warnings;
    for (const std::string& line : run.lines) {
        started += line.find("] NetQueue: Starting net action ") != std::string::npos ? 1 : 0;
        if (line.find(": SentryAPI(") != std::string::npos && line.rfind("[Warning: ", 0) == 0) {
            warnings.push_back(line.substr(line.find(")] ") + 3));
        }
    }
    EXPECT_GE(started, 1u);
    EXPECT_LE(started, 30u);
    EXPECT_EQ(warnings,
              std::vector<std::string>{"5970 error reports dropped: 30 events were already waiting to be sent."});
    EXPECT_GE(store.received().size(), 1u);
    EXPECT_LE(store.received().size(), 30u);
}

// Passes one setopt call on to libcurl, taking its argument by the option's type.
CURLcode forward_setopt(CURL* easy, CURLoption option, std::va_list& arguments) {
    const net::NetBindings& curl = net::platform_bindings();
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        return curl.easy_setopt(easy, option, va_arg(arguments, long));
    }
    if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        return curl.easy_setopt(easy, option, va_arg(arguments, void*));
    }
    if (option < CURLOPTTYPE_OFF_T) {
        return curl.easy_setopt(easy, option, va_arg(arguments, void (*)()));
    }
    // Offsets have their own branch because curl_off_t has 64 bits even where long has 32, as on
    // Windows.
    if (option < CURLOPTTYPE_BLOB) {
        return curl.easy_setopt(easy, option, va_arg(arguments, curl_off_t));
    }
    return curl.easy_setopt(easy, option, va_arg(arguments, void*));
}

// libcurl's setopt, refusing key pinning (as a libcurl built without it does).
CURLcode setopt_without_pinning(CURL* easy, CURLoption option, ...) {
    std::va_list arguments;
    va_start(arguments, option);
    const CURLcode code =
        option == CURLOPT_PINNEDPUBLICKEY ? CURLE_NOT_BUILT_IN : forward_setopt(easy, option, arguments);
    va_end(arguments);
    return code;
}

// The time limits given to libcurl, in the order they were set.
std::mutex timeouts_mutex;
// Kept at file level because the hook is a plain function and has nowhere to carry state. The
// queue's worker writes it and the test reads it, so each access holds timeouts_mutex.
std::vector<long> timeouts_set;

// libcurl's setopt, noting every transfer time limit.
CURLcode setopt_noting_timeouts(CURL* easy, CURLoption option, ...) {
    std::va_list arguments;
    va_start(arguments, option);
    if (option == CURLOPT_TIMEOUT_MS) {
        std::va_list copy;
        // Reading an argument uses up the list, so the value is taken from a copy and the original
        // still holds it for forward_setopt.
        va_copy(copy, arguments);
        const long value = va_arg(copy, long);
        va_end(copy);
        const std::lock_guard lock(timeouts_mutex);
        timeouts_set.push_back(value);
    }
    const CURLcode code = forward_setopt(easy, option, arguments);
    va_end(arguments);
    return code;
}

TEST(SentryTransport, EventTransferHasTheTwentySecondLimit) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    {
        const std::lock_guard lock(timeouts_mutex);
        // Cleared before the queue exists, so values from an earlier run in the same process do
        // not count.
        timeouts_set.clear();
    }
    Reporter reporter(settings_for(store), &setopt_noting_timeouts);
    VELMORA_LOG_ERROR(Error) << "timed";
    reporter.finish();
    ASSERT_EQ(store.received().size(), 1u);
    const std::lock_guard lock(timeouts_mutex);
    // One event means one transfer, so the limit must be set exactly once, to 20000 ms. The list
    // is complete because finish() has destroyed the queue.
    EXPECT_EQ(timeouts_set, std::vector<long>{20000});
}

// The queue's worker makes the pinning failure's error statement while it holds the queue's
// lock; the installed reporter's event must still be posted, without a deadlock.
TEST(SentryTransport, PinningFailureOnTheWorkerReachesTheService) {
    LogCapture log(LogCapture::Replayed::dropped);
    LocalStore store;
    Reporter reporter(settings_for(store), &setopt_without_pinning);

    auto pinned = net::NetRequest::create(store.base_url() + "/pinned");
    // The presence of a pin makes the worker set the pinning option, which the replaced setopt
    // refuses.
    pinned->pinned_keys = {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
    auto done = pinned->completion.get_future();
    reporter.queue->submit(pinned);
    // The waits have time limits so that a worker stuck on its own lock is reported here. The
    // event is submitted while the pinned request is being handled, so its closing line is awaited
    // separately before the reporter is removed.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(log.wait_for("NetQueue: Action finalized: " + store.store_url()));
    reporter.finish();

    EXPECT_EQ(pinned->response.result, net::NetResult::FAILED);
    const std::vector<LocalStore::Received> received = store.received();
    // One request in total, and it is the event: the request whose pin was refused failed without
    // reaching the server's /pinned path.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/api/1234567/store/");
    const Json::Value body = parse(received[0].body);
    EXPECT_NE(body["message"].asString().find(") NetQueue: failed to pin certificates... we are slightly less safe."),
              std::string::npos)
        << body["message"].asString();
    // The statement stands in the queue's own source, so the culprit names NetQueue and not this
    // test.
    EXPECT_EQ(body["culprit"].asString().rfind("NetQueue(", 0), 0u);
}

}  // namespace
}  // namespace velmora::sentry
