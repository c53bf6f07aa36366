#include "velmora/sentry/SentryText.h"

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace velmora::sentry {
namespace {

struct ScrubCase {
    const char* name;
    std::vector<std::string> entries;
    std::string text;
    std::string expected;
};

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
    std::vector<std::uint32_t> seeds = {0u, 1u, 5489u, 0x80000000u, 0xffffffffu};
    std::mt19937 seed_source(12345u);
    for (int i = 0; i < 1000; ++i) {
        seeds.push_back(static_cast<std::uint32_t>(seed_source()));
    }
    for (const std::uint32_t seed : seeds) {
        std::mt19937 generator(seed);
        ASSERT_EQ(mt19937_first_output(seed), static_cast<std::uint32_t>(generator())) << seed;
    }
    // The batch form an event id uses (31 seeds side by side), and odd batch sizes around it.
    for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{31}, std::size_t{33}}) {
        for (std::size_t start = 0; start + count <= seeds.size(); start += 97) {
            std::vector<std::uint32_t> outputs(count);
            mt19937_first_outputs(seeds.data() + start, outputs.data(), count);
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(outputs[i], mt19937_first_output(seeds[start + i])) << count << " " << start + i;
        }
    }
}

TEST(MakeEventId, IsVersionFourHexWithoutHyphens) {
    std::set<std::string> seen;
    std::set<char> digits_seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = make_event_id();
        ASSERT_EQ(id.size(), 32u);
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

struct ComposeCase {
    const char* name;
    std::string text;
    std::string scrubbed;  // empty: same as text
    std::string culprit;
    std::string message;
};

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
        const CulpritAndMessage result = compose_culprit_and_message(c.text, scrubbed);
        EXPECT_EQ(result.culprit, c.culprit) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
    }
}

TEST(ComposeCulpritAndMessage, EmptyScrubbedTextGivesTheCulprit) {
    const CulpritAndMessage result = compose_culprit_and_message("[Error: F(3)] x", "");
    EXPECT_EQ(result.culprit, "F(3)");
    EXPECT_EQ(result.message, "F(3)");
}

TEST(AuthHeader, IsExactlyVersionKeyAndClient) {
    EXPECT_EQ(auth_header("0123456789abcdef0123456789abcdef", client_name),
              "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
              "sentry_client=sentry-light-native/0.1");
}

TEST(ReadRetryAfter, ReadsTheLeadingDecimalNumber) {
    const struct {
        const char* value;
        double expected;
    } cases[] = {
        {"120", 120.0},  {"2.6", 2.6},       {"  \t2.4", 2.4}, {"+7", 7.0},
        {"-3.5", -3.5},  {"1.5e1", 15.0},    {"3s", 3.0},      {"4.", 4.0},
        {".5", 0.5},     {"2e", 2.0},        {"0x10", 0.0},    {"", 0.0},
        {"   ", 0.0},    {"abc", 0.0},       {"--1", 0.0},     {"Wed, 21 Oct 2015 07:28:00 GMT", 0.0},
        {"1e-400", 0.0}, {"0.000e999", 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(read_retry_after(c.value), c.expected) << '"' << c.value << '"';
    }
    EXPECT_TRUE(std::isinf(read_retry_after("inf")));
    EXPECT_TRUE(std::isinf(read_retry_after("1e400")));
    EXPECT_TRUE(std::isinf(read_retry_after("-1e400")));
    EXPECT_LT(read_retry_after("-1e400"), 0.0);
    EXPECT_TRUE(std::isnan(read_retry_after("nan")));
}

TEST(RetryAfterPauseSeconds, RoundsAndFallsBackToTheDefault) {
    const std::int64_t now = 1'700'000'000'000;
    const struct {
        std::optional<std::string> value;
        std::int64_t expected;
    } cases[] = {
        {"120", 120},
        {"2.6", 3},
        {"2.4", 2},
        {std::nullopt, 60},
        {"", 60},
        {" \r\n", 60},
        {" \t\v\f\r\n", 60},
        {" 120\r\n", 120},
        {" 2.6\r\n", 3},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
        {"-2.6", -2},
        {"inf", 60},
        {"-inf", 60},
        {"nan", 60},
        {"1e400", 60},
        {"1e300", 60},
        {"9223372036854775807", 60},
        {"-9223372036854775807", 60},
        {"9000000000000", 9000000000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_after_pause_seconds(c.value, now), c.expected) << c.value.value_or("<absent>");
    }
}

TEST(FindHeader, IgnoresLetterCase) {
    const std::map<std::string, std::string> headers = {{"content-type", "a"}, {"RETRY-after", "5"}};
    EXPECT_EQ(find_header(headers, "Retry-After"), "5");
    EXPECT_EQ(find_header(headers, "Content-Type"), "a");
    EXPECT_EQ(find_header(headers, "Retry"), std::nullopt);
    EXPECT_EQ(find_header({}, "Retry-After"), std::nullopt);
}

}  // namespace
}  // namespace velmora::sentry
