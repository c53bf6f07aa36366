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

double read_retry_after(std::string_view value) {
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
            return 0.0;  // a second sign cannot continue the number
        }
    }
    double number = 0.0;
    const auto [end, error] =
        std::from_chars(rest.data(), rest.data() + rest.size(), number, std::chars_format::general);
    if (error == std::errc::invalid_argument) {
        return 0.0;
    }
    if (error == std::errc::result_out_of_range) {
        number = overflows(rest.substr(0, static_cast<std::size_t>(end - rest.data())))
                     ? std::numeric_limits<double>::infinity()
                     : 0.0;
    }
    return negative ? -number : number;
}

std::int64_t retry_after_pause_seconds(const std::optional<std::string>& value, std::int64_t start_ms) {
    // The queue keeps a header value as received, with the blank after the colon and the line
    // ending; a value of nothing but white space is an empty value.
    if (!value || std::all_of(value->begin(), value->end(), is_space)) {
        return default_pause_seconds;
    }
    const double number = read_retry_after(*value);
    if (std::isnan(number)) {
        return default_pause_seconds;
    }
    const double length = std::trunc(number + 0.5);
    // The pause ends at start_ms + 1000 * length, which must be a signed 64-bit count.
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t longest = start_ms >= 0 ? (max - start_ms) / 1000 : max / 1000;
    const std::int64_t shortest = start_ms >= 0 ? min / 1000 : (min - start_ms) / 1000;
    if (!std::isfinite(length) || length >= static_cast<double>(longest) || length <= static_cast<double>(shortest)) {
        return default_pause_seconds;
    }
    return static_cast<std::int64_t>(length);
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
