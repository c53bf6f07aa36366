/*
 * Exercises the text side of error reporting without a network: scrubbing, event ids, culprit and
 * message, the authentication header, and the answer headers that ask for a pause. Most tests run
 * a table of inputs through one function and print the failing row. The current time is passed in
 * as an argument, in seconds for read_http_date and in milliseconds for the pause functions, so
 * expected dates do not depend on the clock. Values that read_retry_after reports faithfully, such
 * as infinity or a negative number, become the default pause of 60 seconds in
 * retry_after_pause_seconds.
 */
#include "velmora/sentry/SentryText.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace velmora::sentry {
namespace {

// The name is only printed when a row fails; entries are applied from first to last.
struct ScrubCase {
    const char* name;
    std::vector<std::string> entries;
    std::string text;
    std::string expected;
};

// Each entry makes one pass from left to right and continues behind the text it inserted, which is
// why the entry "..." ends instead of matching its own output forever. The next entry does see
// that output: "user" becomes "...", then ".." replaces the first two dots by three and leaves the
// last, giving four. Order counts too: were "b" applied before "abc", "abc" would already be
// "a...c" and no longer match.
TEST(ScrubText, ReplacesEveryOccurrenceInListOrder) {
    const std::vector<ScrubCase> cases = {
        {"twice", {"secret"}, "a secret and a secret", "a ... and a ..."},
        {"adjacent", {"ab"}, "ababab", "........."},
        {"dots do not loop", {"..."}, "x...y", "x...y"},
        {"dot runs", {".."}, "....", "......"},
        {"empty entry changes nothing", {""}, "text", "text"},
        {"no entries", {}, "text", "text"},
        {"inserted text is not searched by the same entry", {".a"}, "..a", "...."},
        {"later entries see earlier replacements", {"user", ".."}, "user", "...."},
        {"order matters", {"abc", "b"}, "abc b", "... ..."},
        {"empty text", {"x"}, "", ""},
        {"overlapping occurrences", {"aa"}, "aaa", "...a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scrub_text(c.text, c.entries), c.expected) << c.name;
    }
}

TEST(Mt19937FirstOutput, EqualsTheFirstDrawOfTheStandardGenerator) {
    // Zero, the generator's default seed 5489, the top bit alone and all bits set come first; the
    // fixed seed_source adds 1000 more that are the same on every run.
    std::vector<std::uint32_t> seeds = {0u, 1u, 5489u, 0x80000000u, 0xffffffffu};
    std::mt19937 seed_source(12345u);
    for (int i = 0; i < 1000; ++i) {
        seeds.push_back(static_cast<std::uint32_t>(seed_source()));
    }
    for (const std::uint32_t seed : seeds) {
        std::mt19937 generator(seed);
        // The standard generator's result type may be wider than 32 bits, so the draw is narrowed
        // before the comparison.
        ASSERT_EQ(mt19937_first_output(seed), static_cast<std::uint32_t>(generator())) << seed;
    }
    // The batch form an event id uses (31 seeds side by side), and odd batch sizes around it.
    for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{31}, std::size_t{33}}) {
        // With 1005 seeds and steps of 97, each batch size is tried at eleven places, 0 to 970.
        // The largest batch ends at 970 + 33 = 1003, inside the list.
        for (std::size_t start = 0; start + count <= seeds.size(); start += 97) {
            std::vector<std::uint32_t> outputs(count);
            // The caller provides room for count outputs; the function gets bare pointers and
            // cannot check it.
            mt19937_first_outputs(seeds.data() + start, outputs.data(), count);
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(outputs[i], mt19937_first_output(seeds[start + i])) << count << " " << start + i;
        }
    }
}

// The ids are random, so the test checks their form and spread, not fixed values.
TEST(MakeEventId, IsVersionFourHexWithoutHyphens) {
    std::set<std::string> seen;
    std::set<char> digits_seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = make_event_id();
        // Has to stop the test on failure, because id[12] is read next.
        ASSERT_EQ(id.size(), 32u);
        // Without hyphens the third group of a UUID starts after 8 + 4 digits, and its first digit
        // is the version.
        EXPECT_EQ(id[12], '4') << id;
        for (char c : id) {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
            digits_seen.insert(c);
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);        // fresh every time
    EXPECT_EQ(digits_seen.size(), 16u);  // all sixteen digits occur
}

// An empty scrubbed field stands for the unchanged text, so a scrubbed text that is really empty
// cannot be a row and has its own test below.
struct ComposeCase {
    const char* name;
    std::string text;
    std::string scrubbed;  // empty: same as text
    std::string culprit;
    std::string message;
};

// The culprit lies between the last ": " before the first "]" and that bracket. The colons in
// 09:15:02 have no blank after them and so do not separate. The message is the culprit followed by
// what comes after the bracket, blank included. If nothing but a blank or nothing at all follows a
// header with a culprit, the message is the whole text, and without a bracket it is the whole text
// too.
TEST(ComposeCulpritAndMessage, FollowsTheHeaderForms) {
    const std::vector<ComposeCase> cases = {
        {"log record header", "[Error: 2020-09-29 09:15:02.1234567: NativeUpdaterWin32(296)] Update failed!", "",
         "NativeUpdaterWin32(296)", "NativeUpdaterWin32(296) Update failed!"},
        {"error-only header", "[Error: NetQueue(203)] Unrecognized CURL message", "", "NetQueue(203)",
         "NetQueue(203) Unrecognized CURL message"},
        {"no bracket", "plain text: here", "", "", "plain text: here"},
        {"empty statement text", "[Error: NetQueue(203)] ", "", "NetQueue(203)", "[Error: NetQueue(203)] "},
        {"text ends at bracket", "[Error: NetQueue(203)]", "", "NetQueue(203)", "[Error: NetQueue(203)]"},
        {"no separator before bracket", "[Error] text: x", "", "", " text: x"},
        {"separator ends at bracket", "[Error: ] text", "", "", " text"},
        {"later brackets ignored", "[Error: F(1)] a] b", "", "F(1)", "F(1) a] b"},
        {"empty text", "", "", "", ""},
        {"culprit from unscrubbed text, message from scrubbed",
         "[Error: 2020-01-01 00:00:00.0000000: Secret(7)] the Secret is out",
         "[Error: 2020-01-01 00:00:00.0000000: ...(7)] the ... is out", "Secret(7)", "Secret(7) the ... is out"},
    };
    for (const auto& c : cases) {
        const std::string scrubbed = c.scrubbed.empty() ? c.text : c.scrubbed;
        // The two texts may differ in length, so each needs its own bracket position: in the last
        // row "Secret" shrinks to "...", which moves the bracket three characters to the left.
        const CulpritAndMessage result = compose_culprit_and_message(c.text, scrubbed);
        EXPECT_EQ(result.culprit, c.culprit) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
    }
}

// With no scrubbed text left there is nothing to append, and the culprit alone keeps the message
// from being empty.
TEST(ComposeCulpritAndMessage, EmptyScrubbedTextGivesTheCulprit) {
    const CulpritAndMessage result = compose_culprit_and_message("[Error: F(3)] x", "");
    EXPECT_EQ(result.culprit, "F(3)");
    EXPECT_EQ(result.message, "F(3)");
}

// Compares the complete value, so a changed client_name fails here as well as a changed separator
// or order.
TEST(AuthHeader, IsExactlyVersionKeyAndClient) {
    EXPECT_EQ(auth_header("0123456789abcdef0123456789abcdef", client_name),
              "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
              "sentry_client=sentry-light-native/0.1");
}

// Reads as far as the text still forms a decimal number and ignores the rest: "3s" is 3, and "2e"
// is 2 because the exponent has no digits. "0x10" gives 0, not 16, since hexadecimal is not read.
// Leading blanks and one sign are accepted.
TEST(ReadRetryAfter, ReadsTheLeadingDecimalNumber) {
    const struct {
        const char* value;
        std::optional<double> expected;  // none: the value does not start with a number
    } cases[] = {
        {"120", 120.0},  {"2.6", 2.6},       {"  \t2.4", 2.4}, {"+7", 7.0},
        {"-3.5", -3.5},  {"1.5e1", 15.0},    {"3s", 3.0},      {"4.", 4.0},
        {".5", 0.5},     {"2e", 2.0},        {"0x10", 0.0},    {"", std::nullopt},
        {"   ", {}},     {"abc", {}},        {"--1", {}},      {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
        {"1e-400", 0.0}, {"0.000e999", 0.0}, {"-", {}},        {"+", {}},
    };
    for (const auto& c : cases) {
        const std::optional<double> read = read_retry_after(c.value);
        // Stops on a mismatch, so that the expected value is only dereferenced when there is one.
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << '"' << c.value << '"';
        if (read) {
            EXPECT_DOUBLE_EQ(*read, *c.expected) << '"' << c.value << '"';
        }
    }
    // Too large a number is still a number: it reads as infinity with its sign, not as a missing
    // value.
    EXPECT_TRUE(std::isinf(read_retry_after("inf").value()));
    EXPECT_TRUE(std::isinf(read_retry_after("1e400").value()));
    EXPECT_TRUE(std::isinf(read_retry_after("-1e400").value()));
    EXPECT_LT(read_retry_after("-1e400").value(), 0.0);
    // NaN is unequal to itself, so it cannot be checked by comparison as a table row.
    EXPECT_TRUE(std::isnan(read_retry_after("nan").value()));
}

// The weekday is not checked against the date: the last check accepts "Wednesday" for 1 January
// 1970, which was a Thursday. Blanks and line ends around the date are ignored, but each form's
// own layout is strict, down to letter case and two-digit days.
TEST(ReadHttpDate, ThreeFormsAndImpossibleDates) {
    // The year 2023 decides the two-digit rows: 70 means 2070, 47 years ahead, while 74 would be
    // 51 years ahead and so means 1974.
    const std::int64_t now_s = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
    const std::int64_t example = 784'111'777;  // Sun, 06 Nov 1994 08:49:37 GMT
    const struct {
        const char* value;
        // Zero and -1 are real results, the last second of 1969 being -1, so only an empty
        // optional can mean "not a date".
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", example},
        {"Sunday, 06-Nov-94 08:49:37 GMT", example},
        {"Sun Nov  6 08:49:37 1994", example},
        {" Sun, 06 Nov 1994 08:49:37 GMT\r\n", example},
        {"\tSun Nov  6 08:49:37 1994 ", example},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1'709'208'000},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951'782'400},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799},
        {"Tue, 14 Nov 2023 22:14:50 GMT", now_s + 90},
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1'483'228'800},  // a leap second
        // Two-digit years: within 50 years after the current one, else the century before.
        {"Wednesday, 01-Jan-70 00:00:00 GMT", 3'155'760'000},  // 2070
        {"Tuesday, 01-Jan-74 00:00:00 GMT", 126'230'400},      // 1974
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946'684'800},     // 2000
        // Not dates.
        {"Wed, 29 Feb 2023 00:00:00 GMT", {}},
        {"Tue, 31 Nov 2023 22:14:50 GMT", {}},
        {"Tue, 00 Nov 2023 22:14:50 GMT", {}},
        {"Tue, 14 Nov 2023 24:00:00 GMT", {}},
        {"Tue, 14 Nov 2023 22:60:00 GMT", {}},
        {"Tue, 14 Nov 2023 22:14:61 GMT", {}},
        {"Tue, 14 Nov 2023 22:14:50 UTC", {}},
        {"Tue, 14 Nov 2023 22:14:50 GMT x", {}},
        {"tue, 14 nov 2023 22:14:50 GMT", {}},
        {"Tue, 14 Nov 23 22:14:50 GMT", {}},
        {"Tue, 4 Nov 2023 22:14:50 GMT", {}},
        {"Tuesday, 14 Nov 2023 22:14:50 GMT", {}},
        {"Tue, 14-Nov-23 22:14:50 GMT", {}},
        {"Tue Nov 4 22:14:50 2023", {}},
        {"Tue, 14 Nov 2023 22:14 GMT", {}},
        {"Tue, 14 Nov +023 22:14:50 GMT", {}},
        {"120", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_http_date(c.value, now_s), c.expected) << '"' << c.value << '"';
    }
    // The century of a two-digit year follows the current time.
    EXPECT_EQ(read_http_date("Wednesday, 01-Jan-70 00:00:00 GMT", 0), 0);
}

// A minus sign alone rules a number out: "-0.3" and "-0" would round to no pause but give the
// default of 60. A date that has passed does give 0. A huge number falls back as well, though
// 9000000000000 seconds is still kept.
TEST(RetryAfterPauseSeconds, RoundsAndFallsBackToTheDefault) {
    const std::int64_t now = 1'700'000'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
    const struct {
        // No value means that the answer had no such header, which gives the same default as a
        // blank one.
        std::optional<std::string> value;
        std::int64_t expected;
        // Milliseconds added to now, to test rounding: a date 90 s ahead is 89.6 s away at an
        // offset of 400 and rounds to 90, but 89.4 s away at 600 and rounds to 89.
        std::int64_t start_offset_ms = 0;
    } cases[] = {
        {"120", 120},
        {"2.6", 3},
        {"2.4", 2},
        {std::nullopt, 60},
        {"", 60},
        {" \r\n", 60},
        {" \t\v\f\r\n", 60},
        {" 120\r\n", 120},
        {"120\r\n", 120},  // "Retry-After:120", no blank after the colon
        {"\t120 \r\n", 120},
        {" 2.6\r\n", 3},
        {"0", 0},
        // Neither a number nor a date, or a negative, infinite or far too long pause.
        {"abc", 60},
        {" soon\r\n", 60},
        {"-30", 60},
        {" -30\r\n", 60},
        {"-2.6", 60},
        {"-0.3", 60},
        {"-0", 60},
        {"inf", 60},
        {"-inf", 60},
        {"nan", 60},
        {"1e400", 60},
        {"1e300", 60},
        {"9223372036854775807", 60},
        {"-9223372036854775807", 60},
        {"9000000000000", 9000000000000},
        // HTTP dates: until that time, to the nearest second; a date that has passed is no pause.
        {" Tue, 14 Nov 2023 22:14:50 GMT\r\n", 90},
        {"Tuesday, 14-Nov-23 22:14:50 GMT", 90},
        {"Tue Nov 14 22:14:50 2023", 90},
        {"Tue, 14 Nov 2023 22:14:50 GMT", 90, 400},
        {"Tue, 14 Nov 2023 22:14:50 GMT", 89, 600},
        {"Tue, 14 Nov 2023 22:13:20 GMT", 0},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
        {"Wed, 15 Nov 2023 22:13:20 GMT", 86400},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799 - 1'700'000'000},
        {"Tue, 31 Nov 2023 22:14:50 GMT", 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_after_pause_seconds(c.value, now + c.start_offset_ms), c.expected)
            << c.value.value_or("<absent>") << " +" << c.start_offset_ms << " ms";
    }
}

// Each comma-separated limit reads as seconds, categories, then optional parts. An empty category
// list covers error events, as do the whole names "error" and "default"; "errors" does not. The
// number is stricter than in Retry-After: no sign, no exponent and no leading dot.
TEST(ReadRateLimits, ErrorEventCategoriesTheLongestWins) {
    const std::int64_t now = 1'700'000'000'000;
    const struct {
        const char* value;
        // True once one limit is well-formed, even if it concerns other categories. This tells
        // "nothing to pause" from "header unusable".
        bool any;
        // The longest pause among the limits for error events. A limit of 0 seconds gives 0, which
        // differs from no value. A number too long to hold counts as 60 and can still lose to a
        // longer one, as 3600 does in the last row.
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"3600::organization", true, 3600},
        {" 3600::organization\r\n", true, 3600},
        {"60:error:key", true, 60},
        {"60:default:project", true, 60},
        {"60:transaction:key, 2700:default;error;security:organization", true, 2700},
        {"60:error:key,3600::organization,10:error:key", true, 3600},
        {"10:error:organization:quota_exceeded, 20:default:project:reason:ns", true, 20},
        {"30: transaction ; error :org", true, 30},
        {",,3600::organization,,", true, 3600},
        {"3600:error", true, 3600},
        {"1.6::organization", true, 2},
        {"0::organization", true, 0},
        // Limits, none for error events: the answer has spoken, nothing is paused.
        {"3600:transaction;session:organization", true, std::nullopt},
        {"3600:foo:organization", true, std::nullopt},
        {"3600:errors;defaults:organization", true, std::nullopt},
        // Nothing well-formed.
        {"", false, std::nullopt},
        {"garbage", false, std::nullopt},
        {"3600", false, std::nullopt},
        {"-5::organization", false, std::nullopt},
        {"+5::organization", false, std::nullopt},
        {"abc::organization", false, std::nullopt},
        {"1e3::organization", false, std::nullopt},
        {".5::organization", false, std::nullopt},
        {"1.2.3::organization", false, std::nullopt},
        {"inf::organization", false, std::nullopt},
        {"::organization", false, std::nullopt},
        // Too long to hold: the default pause, still weighed against the others.
        {"99999999999999999999999::organization", true, 60},
        {"99999999999999999999999::organization, 3600:error:key", true, 3600},
    };
    for (const auto& c : cases) {
        const RateLimits limits = read_rate_limits(c.value, now);
        EXPECT_EQ(limits.any, c.any) << '"' << c.value << '"';
        EXPECT_EQ(limits.error_pause_seconds, c.seconds) << '"' << c.value << '"';
    }
}

TEST(FindHeader, IgnoresLetterCase) {
    // The map sorts by exact letters, so a plain lookup of "Retry-After" would miss "RETRY-after".
    const std::map<std::string, std::string> headers = {{"content-type", "a"}, {"RETRY-after", "5"}};
    EXPECT_EQ(find_header(headers, "Retry-After"), "5");
    EXPECT_EQ(find_header(headers, "Content-Type"), "a");
    // Names have to match in full; the start of one is not enough.
    EXPECT_EQ(find_header(headers, "Retry"), std::nullopt);
    EXPECT_EQ(find_header({}, "Retry-After"), std::nullopt);
}

}  // namespace
}  // namespace velmora::sentry
