#pragma once

// The text rules of the error reporter that need no reporter object: scrubbing, event ids,
// the culprit and message of a report text, the authentication header, and the reading of
// the Retry-After and X-Sentry-Rate-Limits answer headers. SentryClient
// (velmora/sentry/SentryAPI.h) builds on these.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sentry {

// Name under which the reporter presents itself (user agent and authentication header).
inline constexpr std::string_view client_name = "sentry-light-native/0.1";
// Version of the reporting service's store protocol that the reporter speaks.
inline constexpr std::string_view protocol_version = "7";
// Pause when the service asks for one without saying (or naming a usable) length.
inline constexpr std::int64_t default_pause_seconds = 60;

// Replaces every occurrence of each non-empty entry of `entries`, in list order, by "...".
// The search goes on behind each inserted "...", so inserted text is never searched again.
std::string scrub_text(std::string_view text, const std::vector<std::string>& entries);

// 32 lowercase hexadecimal digits with "4" at index 12; each digit from its own MT19937
// seeded with one value of the operating system's random source (os_random_words).
std::string make_event_id();

// The first output of std::mt19937 seeded with `seed`, computed from the three state words it
// depends on instead of the whole state (make_event_id draws once per generator).
std::uint32_t mt19937_first_output(std::uint32_t seed);
// mt19937_first_output of each of the `count` seeds, into `outputs`.
void mt19937_first_outputs(const std::uint32_t* seeds, std::uint32_t* outputs, std::size_t count);

struct CulpritAndMessage {
    std::string culprit;
    std::string message;
};

// Culprit and message of an event made from the report text `text`, whose scrubbed form is
// `scrubbed`. A log text starts with "[Level: ...: File(line)] "; the culprit is the
// "File(line)" part, taken from the unscrubbed text, and the message is the culprit, a
// space and the scrubbed statement text behind the header.
CulpritAndMessage compose_culprit_and_message(std::string_view text, std::string_view scrubbed);

// Value of the X-Sentry-Auth request header.
std::string auth_header(std::string_view public_key, std::string_view client);

// The number a Retry-After value starts with: leading white space skipped, the longest decimal
// floating-point number (or "inf"/"nan") at the start; none when the value does not start
// with one.
std::optional<double> read_retry_after(std::string_view value);

// Seconds since 1970-01-01 00:00 UTC of an HTTP date: the preferred form ("Sun, 06 Nov 1994
// 08:49:37 GMT") or one of the two obsolete ones ("Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"), with nothing but optional white space (and the line ending)
// around it. A two-digit year is the one of that century, or of the one before when that would
// lie more than 50 years after `now_s` (seconds since 1970). None for anything else, an
// impossible date (30 February, hour 24) included.
std::optional<std::int64_t> read_http_date(std::string_view value, std::int64_t now_s);

// Length in whole seconds of the pause that an answer with the given Retry-After header
// value (absent: std::nullopt) asks for, when the pause starts at `start_ms` (milliseconds
// since 1970), so that the pause ends at start_ms + 1000 * length:
//   - an HTTP date (read_http_date): the time from start_ms to that date, to the nearest
//     second; 0 for a date that has passed;
//   - a value that starts with a number: the number plus 0.5, truncated toward zero;
//   - the default pause for everything else: absent, empty (or only white space, as the queue
//     stores an empty header with its line ending), neither a number nor a date, negative,
//     infinite or NaN, or a length whose end would not fit a signed 64-bit count of
//     milliseconds.
std::int64_t retry_after_pause_seconds(const std::optional<std::string>& value, std::int64_t start_ms);

// What an X-Sentry-Rate-Limits header value says about error events. The value is a list of
// quota limits separated by ",", each "retry_after:categories:scope[:reason_code[:namespaces]]"
// with the categories separated by ";" (an empty list covers every category). A limit applies
// to error events when its categories are empty or name "error" or "default"; other
// categories are not the reporter's.
struct RateLimits {
    // Whether the value holds at least one well-formed limit (a retry_after of decimal digits,
    // with an optional fraction, followed by a ":"); malformed limits are skipped.
    bool any = false;
    // The longest pause, in whole seconds, of the limits that apply to error events (a limit's
    // length as a Retry-After number, the default pause for one too long to hold); none when
    // no limit applies to them.
    std::optional<std::int64_t> error_pause_seconds;
};
RateLimits read_rate_limits(std::string_view value, std::int64_t start_ms);

// The value of the header `name` in `headers`, names compared without regard to ASCII case.
std::optional<std::string> find_header(const std::map<std::string, std::string>& headers, std::string_view name);

}  // namespace velmora::sentry
