#include "velmora/sentry/SentryText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <system_error>

#include "velmora/crypto/random.h"

namespace velmora::sentry {
namespace {

// Fills `words` with `count` values of the operating system's random source, fetched together
// (one system call for an event id's seeds). Where the source fails, the values come from
// std::random_device, one at a time.
void os_random_words(std::uint32_t* words, std::size_t count) {
    if (crypto::random_bytes(words, count * sizeof(std::uint32_t))) {
        return;
    }
    std::random_device source;
    for (std::size_t index = 0; index < count; ++index) {
        words[index] = static_cast<std::uint32_t>(source());
    }
}

}  // namespace

std::string scrub_text(std::string_view text, const std::vector<std::string>& entries) {
    static constexpr std::string_view replacement = "...";
    std::string result(text);
    for (const std::string& entry : entries) {
        if (entry.empty()) {
            continue;
        }
        std::size_t position = 0;
        while ((position = result.find(entry, position)) != std::string::npos) {
            result.replace(position, entry.size(), replacement);
            position += replacement.size();
        }
    }
    return result;
}

void mt19937_first_outputs(const std::uint32_t* seeds, std::uint32_t* outputs, std::size_t count) {
    // State word i is 1812433253 * (word[i-1] ^ (word[i-1] >> 30)) + i; the first output
    // twists words 0, 1 and 397 and tempers the result (std::mt19937's parameters). The seeds
    // go through the 397 steps side by side, a group of `lanes` at a time: one seed's steps
    // form a chain of dependent multiplications, independent seeds fill the pipeline.
    constexpr std::size_t lanes = 32;
    for (std::size_t base = 0; base < count; base += lanes) {
        const std::size_t used = std::min(lanes, count - base);
        std::uint32_t word0[lanes] = {};
        for (std::size_t k = 0; k < used; ++k) {
            word0[k] = seeds[base + k];
        }
        std::uint32_t word1[lanes];
        for (std::size_t k = 0; k < lanes; ++k) {
            word1[k] = 1812433253u * (word0[k] ^ (word0[k] >> 30)) + 1u;
        }
        std::uint32_t word[lanes];
        for (std::size_t k = 0; k < lanes; ++k) {
            word[k] = word1[k];
        }
        for (std::uint32_t i = 2; i <= 397; ++i) {
            for (std::size_t k = 0; k < lanes; ++k) {
                word[k] = 1812433253u * (word[k] ^ (word[k] >> 30)) + i;
            }
        }
        for (std::size_t k = 0; k < used; ++k) {
            const std::uint32_t y = (word0[k] & 0x80000000u) | (word1[k] & 0x7fffffffu);
            std::uint32_t z = word[k] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
            z ^= z >> 11;
            z ^= (z << 7) & 0x9d2c5680u;
            z ^= (z << 15) & 0xefc60000u;
            z ^= z >> 18;
            outputs[base + k] = z;
        }
    }
}

std::uint32_t mt19937_first_output(std::uint32_t seed) {
    std::uint32_t output = 0;
    mt19937_first_outputs(&seed, &output, 1);
    return output;
}

std::string make_event_id() {
    static constexpr char hex_digits[] = "0123456789abcdef";
    static constexpr std::size_t length = 32;
    static constexpr std::size_t version_index = 12;  // the version digit of a version-4 UUID: "4"
    // One seed per random digit, all fetched from the operating system at once.
    std::uint32_t seeds[length - 1];
    std::uint32_t draws[length - 1];
    os_random_words(seeds, length - 1);
    mt19937_first_outputs(seeds, draws, length - 1);
    std::string id(length, '4');
    for (std::size_t index = 0, draw = 0; index < length; ++index) {
        if (index == version_index) {
            continue;
        }
        // Each digit is the first draw of its own freshly seeded MT19937; its top four bits are
        // uniform over the 16 digits (every value has 2^28 preimages).
        id[index] = hex_digits[draws[draw++] >> 28];
    }
    return id;
}

CulpritAndMessage compose_culprit_and_message(std::string_view text, std::string_view scrubbed) {
    CulpritAndMessage result;

    const std::size_t bracket = text.find(']');
    if (bracket != std::string_view::npos) {
        const std::size_t separator = text.rfind(": ", bracket);
        if (separator != std::string_view::npos && separator + 2 != bracket) {
            result.culprit = std::string(text.substr(separator + 2, bracket - (separator + 2)));
        }
    }

    result.message = scrubbed.empty() ? result.culprit : std::string(scrubbed);
    const std::size_t scrubbed_bracket = scrubbed.find(']');
    if (scrubbed_bracket != std::string_view::npos) {
        const std::size_t rest_start = scrubbed_bracket + 2;
        const std::string_view rest = rest_start < scrubbed.size() ? scrubbed.substr(rest_start) : std::string_view{};
        if (!rest.empty()) {
            result.message = result.culprit;
            result.message += ' ';
            result.message += rest;
        }
    }
    return result;
}

std::string auth_header(std::string_view public_key, std::string_view client) {
    std::string value = "Sentry sentry_version=";
    value += protocol_version;
    value += ", sentry_key=";
    value += public_key;
    value += ", sentry_client=";
    value += client;
    return value;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a decimal number text that std::from_chars found out of range: true when its
// magnitude is too large (overflow), false when too small (underflow).
bool overflows(std::string_view number) {
    std::size_t i = 0;
    if (i < number.size() && number[i] == '-') {
        ++i;
    }
    // Decimal position of the first non-zero digit: digits before the point count upwards,
    // zeros right behind the point downwards.
    std::int64_t magnitude = 0;
    bool seen_nonzero = false;
    bool after_point = false;
    for (; i < number.size(); ++i) {
        const char c = number[i];
        if (c == '.') {
            after_point = true;
        } else if (is_digit(c)) {
            if (!after_point) {
                if (seen_nonzero || c != '0') {
                    seen_nonzero = true;
                    ++magnitude;
                }
            } else if (!seen_nonzero) {
                if (c == '0') {
                    --magnitude;
                } else {
                    seen_nonzero = true;
                }
            }
        } else {
            break;  // exponent
        }
    }
    std::int64_t exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
            negative = number[i] == '-';
            ++i;
        }
        for (; i < number.size() && is_digit(number[i]); ++i) {
            if (exponent < 1'000'000'000) {
                exponent = exponent * 10 + (number[i] - '0');
            }
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    return magnitude + exponent > 0;
}

}  // namespace

std::optional<double> read_retry_after(std::string_view value) {
    std::size_t start = 0;
    while (start < value.size() && is_space(value[start])) {
        ++start;
    }
    std::string_view rest = value.substr(start);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
        if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
            return std::nullopt;  // a second sign cannot continue the number
        }
    }
    double number = 0.0;
    const auto [end, error] =
        std::from_chars(rest.data(), rest.data() + rest.size(), number, std::chars_format::general);
    if (error == std::errc::invalid_argument) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        number = overflows(rest.substr(0, static_cast<std::size_t>(end - rest.data())))
                     ? std::numeric_limits<double>::infinity()
                     : 0.0;
    }
    return negative ? -number : number;
}

namespace {

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// `length` seconds as a pause from `start_ms`: the default pause when it is not finite or its
// end would not fit a signed 64-bit count of milliseconds.
std::int64_t pause_length(double length, std::int64_t start_ms) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t longest = start_ms >= 0 ? (max - start_ms) / 1000 : max / 1000;
    const std::int64_t shortest = start_ms >= 0 ? min / 1000 : (min - start_ms) / 1000;
    if (!std::isfinite(length) || length >= static_cast<double>(longest) || length <= static_cast<double>(shortest)) {
        return default_pause_seconds;
    }
    return static_cast<std::int64_t>(length);
}

std::int64_t floor_divide(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return quotient * divisor > value ? quotient - 1 : quotient;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1 to 12).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floor_divide(year, 400);
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The year of the day `days` since 1970-01-01.
std::int64_t year_of_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_divide(z, 146097);
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
    return year_of_era + era * 400 + (month_index >= 10 ? 1 : 0);
}

int days_in_month(std::int64_t year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

constexpr std::string_view short_day_names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view long_day_names[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the fixed grammar of an HTTP date from left to right; any mismatch fails the rest.
class DateCursor {
public:
    explicit DateCursor(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        if (text_.substr(0, expected.size()) != expected) {
            return false;
        }
        text_.remove_prefix(expected.size());
        return true;
    }
    // Exactly `count` digits.
    bool digits(std::size_t count, int& value) {
        if (text_.size() < count) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_digit(text_[i])) {
                return false;
            }
            value = value * 10 + (text_[i] - '0');
        }
        text_.remove_prefix(count);
        return true;
    }
    // One of `names`; `index` is its place in the list.
    template <std::size_t N>
    bool name(const std::string_view (&names)[N], int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    bool time_of_day(int& hour, int& minute, int& second) {
        return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") && digits(2, second);
    }
    bool at_end() const { return text_.empty(); }
    char peek() const { return text_.empty() ? '\0' : text_.front(); }

private:
    std::string_view text_;
};

struct DateParts {
    std::int64_t year = 0;
    int month = 0;  // 0 to 11
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The two forms that end in "GMT": "Sun, 06 Nov 1994 08:49:37 GMT" (short day names, blanks
// around the month, a four-digit year) and "Sunday, 06-Nov-94 08:49:37 GMT" (full day names,
// "-", two digits, whose century is chosen later).
template <std::size_t N>
bool read_gmt_date(std::string_view text, const std::string_view (&day_names)[N], std::string_view separator,
                   std::size_t year_digits, DateParts& parts) {
    DateCursor cursor(text);
    int ignored = 0;
    int year = 0;
    const bool read = cursor.name(day_names, ignored) && cursor.literal(", ") && cursor.digits(2, parts.day) &&
                      cursor.literal(separator) && cursor.name(month_names, parts.month) && cursor.literal(separator) &&
                      cursor.digits(year_digits, year) && cursor.literal(" ") &&
                      cursor.time_of_day(parts.hour, parts.minute, parts.second) && cursor.literal(" GMT") &&
                      cursor.at_end();
    parts.year = year;
    return read;
}

// "Sun Nov  6 08:49:37 1994" (a one-digit day follows a blank)
bool read_asctime_date(std::string_view text, DateParts& parts) {
    DateCursor cursor(text);
    int ignored = 0;
    int year = 0;
    if (!cursor.name(short_day_names, ignored) || !cursor.literal(" ") || !cursor.name(month_names, parts.month) ||
        !cursor.literal(" ")) {
        return false;
    }
    const bool day =
        cursor.peek() == ' ' ? cursor.literal(" ") && cursor.digits(1, parts.day) : cursor.digits(2, parts.day);
    const bool read = day && cursor.literal(" ") && cursor.time_of_day(parts.hour, parts.minute, parts.second) &&
                      cursor.literal(" ") && cursor.digits(4, year) && cursor.at_end();
    parts.year = year;
    return read;
}

}  // namespace

std::optional<std::int64_t> read_http_date(std::string_view value, std::int64_t now_s) {
    const std::string_view text = trim_space(value);
    DateParts parts;
    if (read_gmt_date(text, long_day_names, "-", 2, parts)) {
        // The year with these last two digits that lies less than 50 years before the current
        // one and at most 50 after it.
        const std::int64_t current = year_of_days(floor_divide(now_s, 86400));
        std::int64_t year = current - (current % 100 + 100) % 100 + parts.year;
        if (year > current + 50) {
            year -= 100;
        } else if (year <= current - 50) {
            year += 100;
        }
        parts.year = year;
    } else if (!read_gmt_date(text, short_day_names, " ", 4, parts) && !read_asctime_date(text, parts)) {
        return std::nullopt;
    }
    const int month = parts.month + 1;
    // Second 60 is a leap second.
    if (parts.day < 1 || parts.day > days_in_month(parts.year, month) || parts.hour > 23 || parts.minute > 59 ||
        parts.second > 60) {
        return std::nullopt;
    }
    return days_from_civil(parts.year, month, parts.day) * 86400 + parts.hour * 3600 + parts.minute * 60 + parts.second;
}

std::int64_t retry_after_pause_seconds(const std::optional<std::string>& value, std::int64_t start_ms) {
    // The queue keeps a header value as received, with the blank after the colon and the line
    // ending; a value of nothing but white space is an empty value.
    if (!value || std::all_of(value->begin(), value->end(), is_space)) {
        return default_pause_seconds;
    }
    if (const std::optional<std::int64_t> date = read_http_date(*value, floor_divide(start_ms, 1000))) {
        // Until that time, to the nearest second (the date has whole seconds, the start not).
        const double length =
            std::floor((static_cast<double>(*date) * 1000.0 - static_cast<double>(start_ms)) / 1000.0 + 0.5);
        return pause_length(std::max(length, 0.0), start_ms);
    }
    const std::optional<double> number = read_retry_after(*value);
    if (!number || std::isnan(*number) || std::signbit(*number)) {
        return default_pause_seconds;
    }
    return pause_length(std::trunc(*number + 0.5), start_ms);
}

namespace {

// A quota limit's retry_after: decimal digits with an optional fraction, nothing else.
std::optional<double> read_limit_seconds(std::string_view text) {
    if (text.empty() || !is_digit(text.front())) {
        return std::nullopt;
    }
    bool point = false;
    for (const char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (!is_digit(c)) {
            return std::nullopt;
        }
    }
    double number = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::fixed);
    if (error == std::errc::result_out_of_range) {
        return overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// Whether a limit's category list covers error events.
bool covers_error_events(std::string_view categories) {
    categories = trim_space(categories);
    if (categories.empty()) {
        return true;  // every category
    }
    while (!categories.empty()) {
        const std::size_t end = std::min(categories.find(';'), categories.size());
        const std::string_view category = trim_space(categories.substr(0, end));
        if (category == "error" || category == "default") {
            return true;
        }
        categories.remove_prefix(std::min(end + 1, categories.size()));
    }
    return false;
}

}  // namespace

RateLimits read_rate_limits(std::string_view value, std::int64_t start_ms) {
    RateLimits limits;
    while (!value.empty()) {
        const std::size_t end = std::min(value.find(','), value.size());
        const std::string_view limit = trim_space(value.substr(0, end));
        value.remove_prefix(std::min(end + 1, value.size()));

        const std::size_t colon = limit.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::optional<double> seconds = read_limit_seconds(trim_space(limit.substr(0, colon)));
        if (!seconds) {
            continue;
        }
        limits.any = true;
        const std::string_view rest = limit.substr(colon + 1);
        if (!covers_error_events(rest.substr(0, rest.find(':')))) {
            continue;
        }
        const std::int64_t length = pause_length(std::trunc(*seconds + 0.5), start_ms);
        limits.error_pause_seconds = std::max(limits.error_pause_seconds.value_or(length), length);
    }
    return limits;
}

std::optional<std::string> find_header(const std::map<std::string, std::string>& headers, std::string_view name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i) {
            same = lower(key[i]) == lower(name[i]);
        }
        if (same) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace velmora::sentry
