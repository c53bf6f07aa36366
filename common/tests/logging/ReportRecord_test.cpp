/*
 * Checks what the report statements deliver to a ReportClient, what they write to the log, and in
 * which order. The fixture's sink and its client both append to client.events, so one vector shows
 * the sequence of lines and deliveries. A test calls install() to make the client current, and
 * TearDown withdraws it before the fixture is destroyed. Where a macro cannot set up the case, a
 * LogRecord is built by hand and moved with attach() into a report record, whose stream() takes
 * the text and which finishes at the end of its scope.
 */
#include "velmora/logging/ReportRecord.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "velmora/logging/Log.h"
#include "velmora/logging/ReportClient.h"

namespace velmora::logging {
namespace {

constexpr std::string_view this_source = detail::source_path_of(__FILE__);

// The test's own client.
class RecordingClient final : public ReportClient {
public:
    // Throws before anything is recorded, so a failed delivery leaves no trace in the vectors. The
    // message has to be copied into events before the breadcrumb is moved away.
    void add_breadcrumb(ReportBreadcrumb&& breadcrumb) override {
        if (fail) {
            throw std::runtime_error("client failed");
        }
        events.push_back("breadcrumb " + breadcrumb.message);
        breadcrumbs.push_back(std::move(breadcrumb));
    }

    void report(std::string_view text) override {
        if (fail) {
            throw std::runtime_error("client failed");
        }
        events.push_back("report " + std::string(text));
        reports.emplace_back(text);
    }

    // Log lines and deliveries, in the order they happened.
    std::vector<std::string> events;
    std::vector<ReportBreadcrumb> breadcrumbs;
    std::vector<std::string> reports;
    bool fail = false;
};

// Cut to whole seconds, so that it can be compared directly with a breadcrumb's timestamp.
std::int64_t seconds_since_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ReportRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_system->set_sink([this](std::string_view text) {
            lines.emplace_back(text);
            client.events.push_back("line " + std::string(text));
        });
    }
    // Both the sink and current_client point into this fixture, so both must be replaced before it
    // goes away. Withdrawing the client is harmless in tests that did not install it.
    void TearDown() override {
        uninstall();
        log_system->set_sink([](std::string_view) {});
    }
    // current_client is changed only under its mutex here. It holds a plain pointer to a member,
    // so the fixture keeps ownership.
    void install() {
        const std::lock_guard lock(current_client_mutex);
        current_client = &client;
    }
    static void uninstall() {
        const std::lock_guard lock(current_client_mutex);
        current_client = nullptr;
    }

    RecordingClient client;
    std::vector<std::string> lines;
};

TEST_F(ReportRecordTest, WithoutClientReportFormsWriteWhatAPlainStatementWrites) {
    // The expected line numbers are counted from here, so the statements must stay directly below
    // and next to each other.
    const int line = __LINE__ + 1;
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "crumb";
    VELMORA_LOG_ERROR(Error) << "failure";
    VELMORA_LOG_ERROR_ONLY(Error) << "no trace";
    // Three statements give two lines: the error-only form writes nothing to the log, with or
    // without a client.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(testing::header_pattern("Info", "ReportRecord_test", line) + "crumb")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(testing::header_pattern("Error", "ReportRecord_test", line + 1) + "failure")))
        << lines[1];
    EXPECT_TRUE(client.breadcrumbs.empty());
    EXPECT_TRUE(client.reports.empty());
}

TEST_F(ReportRecordTest, BreadcrumbIsDeliveredOnceBeforeItsLine) {
    install();
    // Taken on both sides of the statement, as the exact second is not known: the timestamp must
    // lie between the two, ends included.
    const std::int64_t before = seconds_since_epoch();
    VELMORA_LOG_BREADCRUMB(Warning, update, "default") << "moving " << 2 << " files";
    const std::int64_t after = seconds_since_epoch();

    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(client.breadcrumbs.size(), 1u);
    const ReportBreadcrumb& crumb = client.breadcrumbs[0];
    // The message is the complete line with its header, not just "moving 2 files".
    EXPECT_EQ(crumb.message, lines[0]);
    EXPECT_EQ(crumb.level, "warning");
    EXPECT_EQ(crumb.category, "update");
    EXPECT_EQ(crumb.type, "default");
    EXPECT_LE(before, crumb.timestamp);
    EXPECT_LE(crumb.timestamp, after);
    EXPECT_EQ(client.events, (std::vector<std::string>{"breadcrumb " + lines[0], "line " + lines[0]}));
    EXPECT_TRUE(client.reports.empty());
}

TEST_F(ReportRecordTest, BreadcrumbNamesComeFromTheTables) {
    install();
    VELMORA_LOG_BREADCRUMB(Info, network, "http") << "a";
    VELMORA_LOG_BREADCRUMB(Error, brickwoldservices, "default") << "b";
    VELMORA_LOG_BREADCRUMB(Exception, startup, "default") << "c";
    // Built by hand to pass a category number that has no name. The temporaries live until the end
    // of the whole statement, so "d" is streamed before the records finish, and they have finished
    // before the checks below.
    BreadcrumbLogRecord(ReportLevel::Info, this_source.data(), this_source.size(), 1, static_cast<LogCategory>(42),
                        "default")
            .attach(LogRecord(LogLevel::Info, this_source.data(), this_source.size(), 1))
            .stream()
        << "d";
    ASSERT_EQ(client.breadcrumbs.size(), 4u);
    EXPECT_EQ(client.breadcrumbs[0].level, "info");
    EXPECT_EQ(client.breadcrumbs[0].category, "network");
    EXPECT_EQ(client.breadcrumbs[0].type, "http");
    EXPECT_EQ(client.breadcrumbs[1].level, "error");
    EXPECT_EQ(client.breadcrumbs[1].category, "brickwoldservices");
    EXPECT_EQ(client.breadcrumbs[2].level, "exception");
    EXPECT_EQ(client.breadcrumbs[2].category, "startup");
    EXPECT_EQ(client.breadcrumbs[3].category, "") << "a category outside the table";
    // The log record of a report statement has the same level number: LogLevel has no 4.
    ASSERT_EQ(lines.size(), 4u);
    // rfind with position 0 looks only at the start of the text, so this tests for a prefix.
    EXPECT_EQ(lines[2].rfind("[INVALID: ", 0), 0u) << lines[2];
}

TEST_F(ReportRecordTest, ErrorStatementReportsItsLineBeforeWritingIt) {
    install();
    VELMORA_LOG_ERROR(Error) << "Update failed!";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(client.reports, std::vector<std::string>{lines[0]});
    EXPECT_EQ(client.events, (std::vector<std::string>{"report " + lines[0], "line " + lines[0]}));
    EXPECT_TRUE(client.breadcrumbs.empty());
}

TEST_F(ReportRecordTest, ErrorOnlyStatementReportsItsShortHeaderAndWritesNothing) {
    install();
    const int line = __LINE__ + 1;
    VELMORA_LOG_ERROR_ONLY(Error) << "NetQueue: "
                                  << "stalled";
    EXPECT_TRUE(lines.empty());
    // The header of such a report has level, source and line but no time, so the text can be
    // compared exactly and needs no pattern.
    EXPECT_EQ(client.reports,
              std::vector<std::string>{"[Error: ReportRecord_test(" + std::to_string(line) + ")] NetQueue: stalled"});
}

TEST_F(ReportRecordTest, DebugReportStatementsWriteAndDeliverNothing) {
    install();
    VELMORA_LOG_BREADCRUMB(Debug, update, "default") << "quiet";
    VELMORA_LOG_ERROR(Debug) << "quiet";
    VELMORA_LOG_ERROR_ONLY(Debug) << "quiet";
    EXPECT_TRUE(lines.empty());
    // events collects log lines as well as deliveries, so an empty vector rules out both.
    EXPECT_TRUE(client.events.empty());
}

TEST_F(ReportRecordTest, ProtectedRecordDeliversNothingAndWritesItsDataBlock) {
    install();
    {
        LogRecord record(LogLevel::Info, this_source.data(), this_source.size(), 20);
        // The record is protected before attach() takes it, and the report record has to respect
        // that: no delivery, although a client is installed.
        record.protect();
        BreadcrumbLogRecord breadcrumb(ReportLevel::Info, this_source.data(), this_source.size(), 20,
                                       LogCategory::update, "default");
        breadcrumb.attach(std::move(record)).stream() << "token=secret";
    }
    {
        LogRecord record(LogLevel::Error, this_source.data(), this_source.size(), 21);
        record.protect();
        ErrorEventRecord error(ReportLevel::Error, this_source.data(), this_source.size(), 21);
        error.attach(std::move(record)).stream() << "token=secret";
    }
    EXPECT_TRUE(client.breadcrumbs.empty());
    EXPECT_TRUE(client.reports.empty());
    ASSERT_EQ(lines.size(), 2u);
    // The pattern must match the whole line, so the streamed text cannot appear in it: the 12
    // characters of "token=secret" are replaced by the marker and 160 hex digits. The numbers 20
    // and 21 are the ones given to the records, not real positions in the source.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(testing::header_pattern("Info", "ReportRecord_test", 20) + "\\[DATA\\][0-9a-f]{160}")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(testing::header_pattern("Error", "ReportRecord_test", 21) + "\\[DATA\\][0-9a-f]{160}")))
        << lines[1];
}

TEST_F(ReportRecordTest, FailingClientStillGetsTheLineWritten) {
    install();
    // From here on both client methods throw. The exception must not reach the logging statement,
    // and since delivery comes before writing, it must not stop the line either.
    client.fail = true;
    EXPECT_NO_THROW(VELMORA_LOG_BREADCRUMB(Info, update, "default") << "one");
    EXPECT_NO_THROW(VELMORA_LOG_ERROR(Error) << "two");
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(ReportRecordTest, AttachLeavesTheGivenRecordEmpty) {
    LogRecord record(LogLevel::Info, this_source.data(), this_source.size(), 30);
    {
        ErrorEventRecord error(ReportLevel::Info, this_source.data(), this_source.size(), 30);
        error.attach(std::move(record)).stream() << "once";
        // attach() moves the record inside: the inner one is enabled and the outer one is not. No
        // client is installed, so only the log line counts here.
        EXPECT_TRUE(error.attached());
        EXPECT_TRUE(error.inner().enabled());
        EXPECT_FALSE(record.enabled());
    }
    // Completing the emptied record must do nothing. If it still held its state, a second line
    // would appear and the size check would fail.
    record.complete();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "once");
}

}  // namespace
}  // namespace velmora::logging
