/*
 * Maps log levels, report levels and categories to fixed names. Display names come from parallel
 * lists searched by name_in, report names from tables of integer keys searched by lookup. The two
 * differ for unknown values: display_name gives "INVALID", report_name an empty view. The views
 * refer to string literals, so they stay valid for the whole run and nothing is allocated.
 */
#include "velmora/logging/LogLevel.h"

#include <array>
#include <cstddef>
#include <utility>

namespace velmora::logging {
namespace {

// Each enumeration keeps its values and its names in two parallel lists; a name is found by
// searching the value list.
constexpr std::array log_levels{LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error};
// Must keep the order of log_levels, since a name is picked by position. The size is tied to that
// list: a surplus name does not compile, but a missing one leaves an empty view at the end.
constexpr std::array<std::string_view, log_levels.size()> log_level_names{"Debug", "Info", "Warning", "Error"};

constexpr std::array report_levels{ReportLevel::Debug, ReportLevel::Info, ReportLevel::Warning, ReportLevel::Error,
                                   ReportLevel::Exception};
constexpr std::array<std::string_view, report_levels.size()> report_level_names{"Debug", "Info", "Warning", "Error",
                                                                                "Exception"};

// Report names, keyed by the integer value.
constexpr std::pair<std::int32_t, std::string_view> report_level_report_names[] = {
    {0, "debug"}, {1, "info"}, {2, "warning"}, {3, "error"}, {4, "exception"},
};

// Keys are the integer values of LogCategory, so renumbering the enumeration changes which name is
// reported unless this table follows.
constexpr std::pair<std::int32_t, std::string_view> category_report_names[] = {
    {0, "startup"},    {1, "shutdown"}, {2, "auth"},    {3, "messaging"}, {4, "game"},       {5, "network"},
    {6, "analytics"},  {7, "product"},  {8, "skins"},   {9, "thread"},    {10, "modeldata"}, {11, "config"},
    {12, "zephyrnet"}, {13, "test"},    {14, "update"}, {15, "file"},     {16, "parsing"},   {17, "brickwoldservices"},
};

constexpr std::string_view invalid_name = "INVALID";

// Comparing values rather than indexing by them keeps an out-of-range value, such as one cast from
// an integer, from reading past the list.
template <typename Values, typename Names, typename Value>
constexpr std::string_view name_in(const Values& values, const Names& names, Value value) noexcept {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == value) {
            return names[i];
        }
    }
    return invalid_name;
}

// The first match wins, so keys should stay unique. The empty view for an unknown key has a null
// data pointer; test it with empty().
template <std::size_t N>
constexpr std::string_view lookup(const std::pair<std::int32_t, std::string_view> (&table)[N],
                                  std::int32_t key) noexcept {
    for (const auto& [value, name] : table) {
        if (value == key) {
            return name;
        }
    }
    return {};
}

}  // namespace

std::string_view display_name(LogLevel level) noexcept { return name_in(log_levels, log_level_names, level); }

std::string_view display_name(ReportLevel level) noexcept { return name_in(report_levels, report_level_names, level); }

// The lower-case counterpart of display_name: ReportLevel value 2 gives "warning" here.
std::string_view report_name(ReportLevel level) noexcept {
    return lookup(report_level_report_names, static_cast<std::int32_t>(level));
}

std::string_view report_name(LogCategory category) noexcept {
    return lookup(category_report_names, static_cast<std::int32_t>(category));
}

}  // namespace velmora::logging
