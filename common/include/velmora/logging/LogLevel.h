#pragma once

// The vocabulary of log statements: the severity of a log record (LogLevel), the severity of a
// report record (ReportLevel, which adds Exception) and the subject area of a breadcrumb
// (LogCategory), with the tables that turn them into text.
//
//   display_name  the name written in a log line's header; "INVALID" for a value outside the
//                 enumeration (so LogLevel 4 shows "INVALID", ReportLevel 4 shows "Exception")
//   report_name   the lower-case name given to the error reporter in a breadcrumb; empty for a
//                 value outside the table
//
// All tables are constant data, usable during static initialisation.

#include <cstdint>
#include <string_view>

namespace velmora::logging {

enum class LogLevel : std::int32_t {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
};

enum class ReportLevel : std::int32_t {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
    Exception = 4,
};

enum class LogCategory : std::int32_t {
    startup = 0,
    shutdown = 1,
    auth = 2,
    messaging = 3,
    game = 4,
    network = 5,
    analytics = 6,
    product = 7,
    skins = 8,
    thread = 9,
    modeldata = 10,
    config = 11,
    zephyrnet = 12,
    test = 13,
    update = 14,
    file = 15,
    parsing = 16,
    brickwoldservices = 17,
};

std::string_view display_name(LogLevel level) noexcept;
std::string_view display_name(ReportLevel level) noexcept;

std::string_view report_name(ReportLevel level) noexcept;
std::string_view report_name(LogCategory category) noexcept;

// The LogLevel with the same number: the level of the log record of a report statement.
constexpr LogLevel log_level_of(ReportLevel level) noexcept {
    return static_cast<LogLevel>(static_cast<std::int32_t>(level));
}

}  // namespace velmora::logging
