// The Retry-After reader on arbitrary header values. Rules:
//   - read_retry_after reads the number strtod reads in the C locale (decimal forms: the text
//     holds no "x"/"X", as strtod alone takes hexadecimal), exactly, whenever strtod reads a
//     normal finite number without a range error;
//   - every pause is the default or a length whose end, from each of several starts, fits a
//     signed 64-bit count of milliseconds; a value of nothing but white space is the default.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "velmora/sentry/SentryText.h"

namespace {

namespace sentry = velmora::sentry;

bool c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void check_against_strtod(const std::string& value) {
    const double ours = sentry::read_retry_after(value);
    if (value.find_first_of("xX") != std::string::npos || value.find('\0') != std::string::npos) {
        return;
    }
    errno = 0;
    char* end = nullptr;
    const double theirs = std::strtod(value.c_str(), &end);
    if (errno != 0 || end == value.c_str() || !std::isnormal(theirs)) {
        return;
    }
    VELMORA_FUZZ_CHECK(ours == theirs, "read_retry_after differs from strtod");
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
        std::int64_t ms = 0;
        std::int64_t end = 0;
        const bool overflows =
            __builtin_mul_overflow(seconds, std::int64_t{1000}, &ms) || __builtin_add_overflow(start, ms, &end);
        VELMORA_FUZZ_CHECK(seconds == sentry::default_pause_seconds || !overflows,
                           "a pause ends past what a signed 64-bit count of milliseconds holds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    check_against_strtod(value);
    check_pause(value);
    VELMORA_FUZZ_CHECK(sentry::retry_after_pause_seconds(std::nullopt, 0) == sentry::default_pause_seconds,
                       "an absent header did not take the default pause");
    return 0;
}
