#include "velmora/sentry/ReporterInstall.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "velmora/build_info/BuildInfo.h"
#include "velmora/logging/Log.h"
#include "velmora/net/NetQueue.h"
#include "velmora/serialization/Writer.h"

namespace velmora::sentry {
namespace {

using velmora::testing::LogCapture;

// The "values" entry does not exist until a first breadcrumb is stored, so its absence reads as an
// empty history. The result otherwise refers into the event, which must outlive it: a snapshot
// passed directly lasts only to the end of that statement.
const std::vector<Breadcrumb>& history_of(const SentryEvent& event) {
    static const std::vector<Breadcrumb> none;
    const auto found = event.breadcrumbs->find("values");
    return found == event.breadcrumbs->end() ? none : found->second;
}

// Whole seconds, the unit of breadcrumb timestamps. Reading it before and after a statement gives
// bounds that hold even when both fall in the same second.
std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(ReporterBridge, WithoutReporterStatementsOnlyWriteTheirLine) {
    LogCapture log(LogCapture::Replayed::dropped);
    ASSERT_EQ(installed_reporter(), nullptr);
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "breadcrumb line";
    VELMORA_LOG_ERROR(Error) << "error line";
    VELMORA_LOG_ERROR_ONLY(Error) << "error only";
    const std::vector<std::string> lines = log.lines();
    // Three statements but two lines: VELMORA_LOG_ERROR_ONLY writes no line of its own, so without
    // a reporter it leaves no trace.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] breadcrumb line"), std::string::npos);
    EXPECT_NE(lines[1].find("] error line"), std::string::npos);
}

TEST(ReporterBridge, BreadcrumbStatementReachesTheReporterWithTheFullLine) {
    LogCapture log(LogCapture::Replayed::dropped);
    SentryClient client({.scrub_list = {"hunter2"}});
    {
        const ScopedReporterInstall installed(client);
        EXPECT_EQ(installed_reporter(), &client);
        const std::int64_t before = seconds_now();
        VELMORA_LOG_BREADCRUMB(Warning, update, "default") << "moving aside, no hunter2 here";
        const std::int64_t after = seconds_now();

        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[Warning: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(": ReporterBridge_test("), std::string::npos) << lines[0];

        const SentryEvent event = client.event_snapshot();
        ASSERT_EQ(history_of(event).size(), 1u);
        const Breadcrumb& delivered = history_of(event).front();
        EXPECT_EQ(*delivered.level, "warning");
        EXPECT_EQ(*delivered.category, "update");
        EXPECT_EQ(*delivered.type, "default");
        EXPECT_EQ(*delivered.message, client.scrub(lines[0]));
        EXPECT_NE(lines[0].find("hunter2"), std::string::npos);            // the log keeps it...
        EXPECT_EQ(delivered.message->find("hunter2"), std::string::npos);  // ...the reporter never
        EXPECT_GE(*delivered.timestamp, before);
        EXPECT_LE(*delivered.timestamp, after);

        VELMORA_LOG_BREADCRUMB(Error, network, "default") << "nothing to hide";
        const SentryEvent second = client.event_snapshot();
        ASSERT_EQ(history_of(second).size(), 2u);
        EXPECT_EQ(*history_of(second)[1].message, log.lines().at(1));  // the whole line, header included
        EXPECT_EQ(*history_of(second)[1].level, "error");
        EXPECT_EQ(*history_of(second)[1].category, "network");

        // The service knows no level "exception": such a breadcrumb is an error there, while
        // the log line and the breadcrumb's message keep their text.
        VELMORA_LOG_BREADCRUMB(Exception, update, "default") << "thrown";
        const SentryEvent third = client.event_snapshot();
        ASSERT_EQ(history_of(third).size(), 3u);
        EXPECT_NE(log.lines().at(2).find("] thrown"), std::string::npos);
        EXPECT_EQ(*history_of(third)[2].message, log.lines().at(2));
        EXPECT_EQ(*history_of(third)[2].level, "error");
    }
    EXPECT_EQ(installed_reporter(), nullptr);
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "after removal";
    EXPECT_EQ(history_of(client.event_snapshot()).size(), 3u);
}

TEST(ReporterBridge, ProtectedRecordDeliversNothing) {
    LogCapture log(LogCapture::Replayed::dropped);
    SentryClient client({});
    const ScopedReporterInstall installed(client);
    {
        // The records are built by hand because protect must be called on the log record before it
        // is moved into the reporting one. The braces destroy both before the lines are counted.
        logging::LogRecord record(logging::LogLevel::Info, "common/src/x/Here", 17, 3);
        record.protect();
        logging::BreadcrumbLogRecord breadcrumb(logging::ReportLevel::Info, "common/src/x/Here", 17, 3,
                                                logging::LogCategory::update, "default");
        breadcrumb.attach(std::move(record)).stream() << "secret body";
    }
    {
        logging::LogRecord record(logging::LogLevel::Error, "common/src/x/Here", 17, 4);
        record.protect();
        logging::ErrorEventRecord error(logging::ReportLevel::Error, "common/src/x/Here", 17, 4);
        error.attach(std::move(record)).stream() << "secret body";
    }
    EXPECT_EQ(log.lines().size(), 2u);  // both lines, with their protected bodies
    const SentryEvent event = client.event_snapshot();
    EXPECT_TRUE(history_of(event).empty());
    // The id starts out empty and is filled in when an event is composed.
    EXPECT_EQ(*event.event_id, "");  // no event was prepared
}

TEST(ReporterBridge, ErrorStatementWhilePausedChangesNothing) {
    LogCapture log(LogCapture::Replayed::dropped);
    // A queue that sends nowhere (no store address): only whether the template changes counts.
    std::optional<net::NetQueue> queue(std::in_place);
    SentryClient client({.queue = &*queue});
    {
        const ScopedReporterInstall installed(client);
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "one";
        // Gives the template an id, culprit and message of its own, so that any later event would
        // show as a difference in the JSON text.
        client.compose_event("[Error: F(1)] earlier event");
        const std::string before = serialization::to_json_text(client.event_snapshot());

        // The pause is a point in time in milliseconds: one hour from now, far longer than the
        // test runs.
        client.rate_limited_until = now_ms() + 3'600'000;
        VELMORA_LOG_ERROR(Error) << "while paused";
        VELMORA_LOG_ERROR_ONLY(Error) << "while paused, alone";
        EXPECT_EQ(serialization::to_json_text(client.event_snapshot()), before);
        // Both statements contain this text, so a count of one shows that the first still logs
        // during a pause and that the second never writes a line.
        EXPECT_EQ(log.containing("] while paused").size(), 1u);

        client.rate_limited_until = 0;  // open again: the same statement now makes an event
        VELMORA_LOG_ERROR(Error) << "after the pause";
        const SentryEvent after = client.event_snapshot();
        EXPECT_NE(serialization::to_json_text(after), before);
        // The closing parenthesis belongs to the culprit, which the message repeats before the
        // statement's own text.
        EXPECT_NE(after.message->value_or("").find(") after the pause"), std::string::npos);
    }
    queue.reset();  // its requests point at the client's pause: finish them first
}

TEST(ReporterBridge, InstallingAnotherReplacesTheFirst) {
    SentryClient first({});
    SentryClient second({});
    install_reporter(first);
    // The first client is replaced without being removed, so from here on it must get nothing, and
    // removing it must not disturb the second.
    install_reporter(second);
    EXPECT_EQ(installed_reporter(), &second);
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "to the second";
    uninstall_reporter(first);  // not installed: changes nothing
    EXPECT_EQ(installed_reporter(), &second);
    uninstall_reporter(second);
    EXPECT_EQ(installed_reporter(), nullptr);
    EXPECT_TRUE(history_of(first.event_snapshot()).empty());
    EXPECT_EQ(history_of(second.event_snapshot()).size(), 1u);
}

// A reporter removed while another thread keeps making statements may be destroyed right
// after the removal returns (the sanitizer builds catch any late delivery).
TEST(ReporterBridge, RemovalWaitsForRunningDeliveries) {
    LogCapture log(LogCapture::Replayed::dropped);
    std::atomic<bool> stop{false};
    std::thread statements([&] {
        while (!stop.load()) {
            VELMORA_LOG_BREADCRUMB(Info, update, "default") << "busy";
        }
    });
    // A long scrub list makes every delivery slow, so removal nearly always meets one running.
    std::vector<std::string> scrub_list;
    for (int i = 0; i < 2000; ++i) {
        scrub_list.push_back("entry " + std::to_string(i));
    }
    for (int round = 0; round < 30; ++round) {
        auto client = std::make_unique<SentryClient>(ReporterSettings{.scrub_list = scrub_list});
        install_reporter(*client);
        // Waits until the other thread has delivered at least once. Without this, a round could
        // install and remove the client before any statement met it, and prove nothing.
        while (history_of(client->event_snapshot()).empty()) {
            std::this_thread::yield();
        }
        uninstall_reporter(*client);
        // Destroyed at once: a delivery still running after uninstall_reporter would now use a
        // dead client.
        client.reset();
    }
    // Must come before the join, as the thread leaves its loop only on this flag.
    stop = true;
    statements.join();
    EXPECT_EQ(installed_reporter(), nullptr);
}

TEST(DefaultStoreUrl, FollowsTheStoreProtocolOfTheBuildsProject) {
    // Compared with the build's own values, so the test holds for any configured host and project.
    EXPECT_EQ(default_store_url(),
              "https://" + build_info.report_host + "/api/" + build_info.report_project_id + "/store/");
    EXPECT_EQ(default_store_url().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace velmora::sentry
