#include "velmora/logging/LogRecord.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <regex>
#include <string>
#include <string_view>

#include <iomanip>

#include <date/date.h>
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "velmora/logging/Log.h"

namespace velmora::logging {
namespace {

using testing::header_pattern;
using testing::LogCapture;

// The source path of this file as the statements in it pass it.
constexpr std::string_view this_source = detail::source_path_of(__FILE__);

// Evaluated at compile time. The last extension is removed and both kinds of separator stay as
// they are. A dot in a directory name or at the start of the file name does not begin an
// extension, and archive.tar.gz loses just .gz.
static_assert(detail::source_path_of("common/src/net/NetQueue.cpp") == "common/src/net/NetQueue");
static_assert(detail::source_path_of("NativeUpdater\\windows\\NativeUpdaterWin32.cpp") ==
              "NativeUpdater\\windows\\NativeUpdaterWin32");
static_assert(detail::source_path_of("a.dir/file") == "a.dir/file");
static_assert(detail::source_path_of("dir/.hidden") == "dir/.hidden");
static_assert(detail::source_path_of("x/archive.tar.gz") == "x/archive.tar");

// Floors the clock to 100 ns ticks, so that the text has seven fraction digits and the same width
// as the stamp in a header.
std::string utc_now_text() {
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return date::format("%F %T", std::chrono::floor<ticks>(std::chrono::system_clock::now()));
}

TEST(LogRecord, HeaderShowsLevelTimeFileAndLine) {
    LogCapture capture;
    const std::string before = utc_now_text();
    // The logging statement has to stay directly below this line, since the header is expected to
    // show that line's number.
    const int line = __LINE__ + 1;
    VELMORA_LOG(Warning) << "disk " << 42 << ' ' << 1.5;
    const std::string after = utc_now_text();

    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string text = capture.lines()[0];
    EXPECT_TRUE(std::regex_match(text, std::regex(header_pattern("Warning", "LogRecord_test", line) + "disk 42 1\\.5")))
        << text;
    // Fixed-width UTC time: text order is time order.
    const std::string stamp = text.substr(std::string_view("[Warning: ").size(), before.size());
    // Both bounds are inclusive because the clock may be read twice within the same tick.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    // Just the tail is compared, since what precedes it in __FILE__ depends on how the compiler
    // was called.
    EXPECT_EQ(this_source.substr(this_source.size() - std::string_view("/LogRecord_test").size()), "/LogRecord_test");
}

TEST(LogRecord, HeaderIsKeptAndEndsTheEmptyMessage) {
    LogCapture capture;
    LogRecord record(LogLevel::Info, this_source.data(), this_source.size(), 7);
    EXPECT_TRUE(record.enabled());
    EXPECT_TRUE(std::regex_match(std::string(record.header()), std::regex(header_pattern("Info", "LogRecord_test", 7))))
        << record.header();
    // Copied while the record is still open: after complete() header() is empty, and the written
    // line could not be compared with it.
    const std::string header(record.header());
    record.complete();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], header);
    EXPECT_TRUE(record.header().empty());
}

TEST(LogRecord, LevelsOutsideTheEnumerationShowInvalid) {
    LogCapture capture;
    for (const std::int32_t value : {4, 17, -1}) {
        // The record is destroyed at the end of each pass, which writes its line; three passes
        // give the three lines expected below.
        LogRecord record(static_cast<LogLevel>(value), this_source.data(), this_source.size(), 1);
        record.stream() << "x";
    }
    ASSERT_EQ(capture.lines().size(), 3u);
    for (const std::string& text : capture.lines()) {
        EXPECT_TRUE(std::regex_match(text, std::regex(header_pattern("INVALID", "LogRecord_test", 1) + "x"))) << text;
    }
}

TEST(LogRecord, SourceFileNameIsTheLastNativeComponent) {
    struct Case {
        std::string_view source_path;
        std::string_view name;
    };
    // Either separator ends a component, even when both are mixed in one path. Trailing separators
    // and a "." component are skipped, so a/b//./ gives b, and a bare drive C: gives C without its
    // colon.
    const Case cases[] = {
        {"common/src/net/NetQueue", "NetQueue"},
        {"NativeUpdater\\windows\\NativeUpdaterWin32", "NativeUpdaterWin32"},
        {"C:\\work/common\\src/utils/SentryAPI", "SentryAPI"},
        {"C:\\x\\src\\", "src"},
        {"a/b//./", "b"},
        {"C:", "C"},
        {"Main", "Main"},
    };
    LogCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source_path);
        EXPECT_EQ(source_file_name(c.source_path), c.name);
        // The text need not end in a zero: the length bounds it.
        const std::string padded = std::string(c.source_path) + "Zzz";
        // For "Main" the buffer holds MainZzz and the length passed is 4, so reading past the
        // length would show up in the header as a longer name.
        LogRecord record(LogLevel::Error, padded.data(), c.source_path.size(), 12);
        EXPECT_TRUE(std::regex_match(std::string(record.header()),
                                     std::regex(header_pattern("Error", std::string(c.name), 12))))
            << record.header();
    }
}

// A value whose insertion counts how often it is formatted.
struct Counted {
    // A pointer, so that the insertion operator can count through a const reference and all copies
    // share one counter.
    int* formatted;
};
std::ostream& operator<<(std::ostream& out, const Counted& value) {
    ++*value.formatted;
    return out << "counted";
}

TEST(LogRecord, DebugRecordFormatsAndWritesNothing) {
    LogCapture capture;
    int formatted = 0;
    // A disabled record has to skip the formatting itself, not just the writing. The counter shows
    // this: it must still be 0 after this statement and after the direct record below.
    VELMORA_LOG(Debug) << "never " << Counted{&formatted} << 42 << std::endl;
    LogRecord record(LogLevel::Debug, this_source.data(), this_source.size(), 3);
    EXPECT_FALSE(record.enabled());
    EXPECT_TRUE(record.header().empty());
    EXPECT_FALSE(record.protected_body());
    record.stream() << Counted{&formatted};
    record.complete();

    VELMORA_LOG(Info) << Counted{&formatted};
    // The single count comes from the Info statement, which also proves that the counter works;
    // the two Debug records added neither a count nor a line.
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("counted"), std::string::npos);
}

TEST(LogRecord, MovedRecordWritesOnce) {
    LogCapture capture;
    {
        LogRecord source(LogLevel::Info, this_source.data(), this_source.size(), 5);
        source.stream() << "moved";
        source.protect();
        LogRecord target;
        // Move assignment into an empty record carries over the header, the text so far and the
        // protection, and leaves the source disabled. The source is still alive, so its destructor
        // must not write a second line.
        target = std::move(source);
        EXPECT_FALSE(source.enabled());
        EXPECT_TRUE(source.header().empty());
        EXPECT_FALSE(source.protected_body());
        EXPECT_TRUE(target.enabled());
        EXPECT_TRUE(target.protected_body());

        LogRecord constructed(std::move(target));
        EXPECT_FALSE(target.enabled());
        constructed.stream() << " on";
        constructed.complete();
        // Completing again must do nothing, as must the insertion into the moved-from source
        // below. Three records leave this block, but just one line may arrive.
        constructed.complete();
        source.stream() << "dropped";
    }
    ASSERT_EQ(capture.lines().size(), 1u);
    // The protection was set on the first record, so a readable "moved" here would mean that a
    // move had lost it.
    EXPECT_EQ(capture.lines()[0].find("moved"), std::string::npos) << "the body is protected";
}

TEST(LogRecord, FailedInsertionWritesNothing) {
    LogCapture capture;
    {
        LogRecord record(LogLevel::Error, this_source.data(), this_source.size(), 9);
        record.stream() << "partial";
        // A failure discards the whole record, including the "partial" inserted before it; nothing
        // is written when the block ends.
        record.stream().set_failed();
        record.stream() << "more";
        EXPECT_FALSE(record.enabled());
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LogRecord, ProtectedRecordKeepsItsHeaderAndWritesADataBlock) {
    LogCapture capture;
    const std::string body = "password=hunter2";
    std::string header;
    {
        LogRecord record(LogLevel::Info, this_source.data(), this_source.size(), 11);
        record.protect();
        record.stream() << body;
        // Taken before the closing brace, where the destructor writes the record; the header
        // itself stays readable in front of the protected block.
        header = record.header();
    }
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string text = capture.lines()[0];
    ASSERT_EQ(text.substr(0, header.size()), header);
    const std::string block = text.substr(header.size());
    EXPECT_TRUE(std::regex_match(block, std::regex("\\[DATA\\][0-9a-f]+"))) << block;
    // The length grows by two hex digits for each body byte: the 16 characters here give 142 + 32
    // = 174, with the six of [DATA] included in the 142.
    EXPECT_EQ(block.size(), 142 + 2 * body.size());
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(LogRecord, ProtectedStatementWritesItsHeaderInTheClearAndItsBodyAsABlock) {
    LogCapture capture;
    const int line = __LINE__ + 1;
    VELMORA_LOG_PROTECTED(Warning) << "password="
                                   << "hunter2" << ' ' << 42;
    // A statement of its own also where a statement is expected; Debug writes nothing.
    if (capture.lines().size() == 1) VELMORA_LOG_PROTECTED(Debug) << "never";

    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string text = capture.lines()[0];
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(text, match, std::regex("(" + header_pattern("Warning", "LogRecord_test", line) + ")(.*)")))
        << text;
    const std::string block = match[match.size() - 1].str();
    EXPECT_TRUE(std::regex_match(block, std::regex("\\[DATA\\][0-9a-f]+"))) << block;
    EXPECT_EQ(block.size(), 142 + 2 * std::string_view("password=hunter2 42").size());
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(LogRecord, StreamTakesManipulatorsAndStandardTypes) {
    LogCapture capture;
    VELMORA_LOG(Info) << std::hex << 255 << ' ' << std::string("s") << ' ' << std::string_view("v") << ' ' << 'c'
                      << std::dec << ' ' << -3 << ' ' << 2u;
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string text = capture.lines()[0];
    // The header ends with ")] ", so three characters past its start the message begins. 255 comes
    // out as ff, and std::dec brings the later numbers back to decimal.
    EXPECT_EQ(text.substr(text.find(")] ") + 3), "ff s v c -3 2");
}

TEST(LogRecord, StreamStartsFreshForEveryRecord) {
    LogCapture capture;
    // Leaves hex, uppercase, precision 2 and the fill '*' set at the end of the statement. If a
    // later record reused that state, it would show FF, 3.1 and ***7 instead of 255, 3.14159 and a
    // 7 padded with spaces.
    VELMORA_LOG(Info) << std::hex << std::uppercase << std::setprecision(2) << std::setfill('*') << std::setw(6) << 255;
    VELMORA_LOG(Info) << 255 << ' ' << 3.14159 << ' ' << std::setw(4) << 7;
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].substr(capture.lines()[0].find(")] ") + 3), "****FF");
    EXPECT_EQ(capture.lines()[1].substr(capture.lines()[1].find(")] ") + 3), "255 3.14159    7");
}

TEST(LogTimeStamp, IsTheDateLibraryTextWithSevenDigits) {
    // In sequence, so that the per-second text is reused and replaced.
    const std::int64_t ticks_per_second = 10000000;
    const std::int64_t base = 1601370902LL * ticks_per_second;  // 2020-09-29 09:15:02
    // The first three share one second and differ in the fraction, the next two move on to the
    // following second, and base then steps back. For -1 the split has to round down, to second -1
    // with fraction 9999999, not toward zero.
    const std::int64_t cases[] = {
        base + 1234567,
        base + 1234568,
        base + ticks_per_second - 1,
        base + ticks_per_second,
        base + ticks_per_second + 5,
        base,
        0,
        1,
        -1,                                           // 1969-12-31 23:59:59.9999999
        253402300799LL * ticks_per_second + 9999999,  // 9999-12-31 23:59:59.9999999
    };
    for (const std::int64_t ticks : cases) {
        const LogTime time{LogClockTicks{ticks}};
        std::string text;
        append_time_stamp(text, time);
        EXPECT_EQ(text, date::format("%F %T", time)) << ticks;
        // 19 characters for date and time, the point and seven digits.
        EXPECT_EQ(text.size(), 27u) << ticks;
    }
    std::string text;
    append_time_stamp(text, LogTime{LogClockTicks{base + 1234567}});
    EXPECT_EQ(text, "2020-09-29 09:15:02.1234567");

    // Years outside 0000-9999 as the date library writes them (the year right-adjusted in four
    // characters, '0' the fill), to both ends of the clock (its first day starts before the
    // clock's range, which the date library cannot take, so the earliest case is a day later).
    const std::int64_t seconds_per_day = 86400;
    struct FarCase {
        std::int64_t ticks;
        std::string_view text;
    };
    // One tick before year 0 falls in year -1, written 00-1 because the fill goes before the sign.
    // The last row is the largest tick count that 64 bits hold, about 29,227 years after 1970.
    const FarCase far_cases[] = {
        {-62167219200LL * ticks_per_second, "0000-01-01 00:00:00.0000000"},
        {-62167219200LL * ticks_per_second - 1, "00-1-12-31 23:59:59.9999999"},
        {-62198841600LL * ticks_per_second, "00-2-12-31 00:00:00.0000000"},
        {-62482838400LL * ticks_per_second + 77, "0-11-12-31 00:00:00.0000077"},
        {-93724214400LL * ticks_per_second, "-1001-12-31 00:00:00.0000000"},
        {253402300800LL * ticks_per_second, "10000-01-01 00:00:00.0000000"},
        {884546438400LL * ticks_per_second + 4242, "30000-02-29 00:00:00.0004242"},
        {std::numeric_limits<std::int64_t>::min() + seconds_per_day * ticks_per_second,
         "-27258-04-20 21:11:54.5224192"},
        {std::numeric_limits<std::int64_t>::max(), "31197-09-14 02:48:05.4775807"},
    };
    for (const FarCase& c : far_cases) {
        const LogTime time{LogClockTicks{c.ticks}};
        std::string far;
        append_time_stamp(far, time);
        // Compared with the written text as well as with the library, so a change in what the
        // library prints is noticed too.
        EXPECT_EQ(far, c.text) << c.ticks;
        EXPECT_EQ(far, date::format("%F %T", time)) << c.ticks;
    }
}

}  // namespace
}  // namespace velmora::logging
