// The Retry-After and X-Sentry-Rate-Limits readers on arbitrary header values. Rules:
//   - read_retry_after reads the number strtod reads in the C locale (decimal forms: the text
//     holds no "x"/"X", as strtod alone takes hexadecimal), exactly, whenever strtod reads a
//     normal finite number without a range error;
//   - every pause is the default or a length whose end, from each of several starts, fits a
//     signed 64-bit count of milliseconds; a value of nothing but white space, and a value
//     that is not a date and starts with a negative number, is the default;
//   - a value read as an HTTP date reads as the same time when that time is written again in
//     the preferred form (by the C library's gmtime and strftime), and pauses until that time;
//   - a rate-limit value without a well-formed limit pauses nothing, and every pause it gives
//     fits as above.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ctime>
#include <string>

#include "fuzz_check.h"
#include "velmora/sentry/SentryText.h"

namespace {

namespace sentry = velmora::sentry;

bool c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr std::int64_t now_s = 1'700'000'000;

void check_against_strtod(const std::string& value) {
    const std::optional<double> ours = sentry::read_retry_after(value);
    if (value.find_first_of("xX") != std::string::npos || value.find('\0') != std::string::npos) {
        return;
    }
    errno = 0;
    char* end = nullptr;
    const double theirs = std::strtod(value.c_str(), &end);
    if (errno != 0 || end == value.c_str() || !std::isnormal(theirs)) {
        return;
    }
    VELMORA_FUZZ_CHECK(ours.has_value() && *ours == theirs, "read_retry_after differs from strtod");
}

bool fits(std::int64_t start, std::int64_t seconds) {
    std::int64_t ms = 0;
    std::int64_t end = 0;
    return !__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms) && !__builtin_add_overflow(start, ms, &end);
}

void check_date(const std::string& value) {
    const std::optional<std::int64_t> date = sentry::read_http_date(value, now_s);
    if (!date) {
        const std::optional<double> number = sentry::read_retry_after(value);
        if (number && std::signbit(*number)) {
            VELMORA_FUZZ_CHECK(sentry::retry_after_pause_seconds(value, now_s * 1000) == sentry::default_pause_seconds,
                               "a negative value did not take the default pause");
        }
        return;
    }
    // Every C library's gmtime covers 1970 to 3000.
    if (*date < 0 || *date > 32'503'680'000) {
        return;
    }
    const std::time_t time = static_cast<std::time_t>(*date);
    const std::tm* parts = std::gmtime(&time);
    VELMORA_FUZZ_CHECK(parts != nullptr, "gmtime refused a date in range");
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", parts);
    VELMORA_FUZZ_CHECK(length > 0, "strftime wrote nothing");
    VELMORA_FUZZ_CHECK(sentry::read_http_date(std::string(text, length), now_s) == date,
                       "a date written again reads as another time");
    VELMORA_FUZZ_CHECK(sentry::retry_after_pause_seconds(value, *date * 1000 - 90'000) == 90,
                       "a date 90 s ahead did not pause for 90 s");
}

void check_rate_limits(const std::string& value) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (const std::int64_t start : {std::int64_t{0}, now_s * 1000, max - 1000, max, min}) {
        const sentry::RateLimits limits = sentry::read_rate_limits(value, start);
        VELMORA_FUZZ_CHECK(limits.any || !limits.error_pause_seconds, "a pause without a well-formed limit");
        if (limits.error_pause_seconds) {
            const std::int64_t seconds = *limits.error_pause_seconds;
            VELMORA_FUZZ_CHECK(seconds >= 0, "a negative rate-limit pause");
            VELMORA_FUZZ_CHECK(seconds == sentry::default_pause_seconds || fits(start, seconds),
                               "a rate-limit pause ends past what a signed 64-bit count of milliseconds holds");
        }
    }
}

void check_pause(const std::string& value) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t starts[] = {0, 1'700'000'000'000, max - 1000, max, min, -1};
    const bool blank = std::all_of(value.begin(), value.end(), c_space);
    for (const std::int64_t start : starts) {
        const std::int64_t seconds = sentry::retry_after_pause_seconds(value, start);
        if (blank) {
            VELMORA_FUZZ_CHECK(seconds == sentry::default_pause_seconds,
                               "a blank value did not take the default pause");
        }
        VELMORA_FUZZ_CHECK(seconds == sentry::default_pause_seconds || fits(start, seconds),
                           "a pause ends past what a signed 64-bit count of milliseconds holds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    check_against_strtod(value);
    check_pause(value);
    check_date(value);
    check_rate_limits(value);
    VELMORA_FUZZ_CHECK(sentry::retry_after_pause_seconds(std::nullopt, 0) == sentry::default_pause_seconds,
                       "an absent header did not take the default pause");
    return 0;
}
