#pragma once

// The text rules of the error reporter that need no reporter object: scrubbing, event ids,
// the culprit and message of a report text, the authentication header, and the reading of
// a Retry-After answer header. SentryClient (velmora/sentry/SentryAPI.h) builds on these.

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

// The number a Retry-After value reads as: leading white space skipped, the longest decimal
// floating-point number (or "inf"/"nan") at the start; 0 when there is none.
double read_retry_after(std::string_view value);

// Length in whole seconds of the pause that an answer with the given Retry-After header
// value (absent: std::nullopt) asks for, when the pause starts at `start_ms` (milliseconds
// since 1970): the number read plus 0.5, truncated toward zero. Absent, empty (or only white
// space, as the queue stores an empty header with its blank and line ending), NaN, or a length
// whose end would not fit a signed 64-bit count of milliseconds: the default pause.
std::int64_t retry_after_pause_seconds(const std::optional<std::string>& value, std::int64_t start_ms);

// The value of the header `name` in `headers`, names compared without regard to ASCII case.
std::optional<std::string> find_header(const std::map<std::string, std::string>& headers, std::string_view name);

}  // namespace velmora::sentry
