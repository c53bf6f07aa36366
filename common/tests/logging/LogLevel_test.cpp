#include "velmora/logging/LogLevel.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora::logging {
namespace {

struct NameCase {
    std::int32_t value;
    std::string_view log_display;
    std::string_view report_display;
    std::string_view report;
};

TEST(LogLevelNames, DisplayAndReportNamesByValue) {
    // clang-format off
    const NameCase cases[] = {
        {0, "Debug", "Debug", "debug"},       {1, "Info", "Info", "info"},
        {2, "Warning", "Warning", "warning"}, {3, "Error", "Error", "error"},
        {4, "INVALID", "Exception", "exception"},  // LogLevel stops at Error
        {5, "INVALID", "INVALID", ""},        {-1, "INVALID", "INVALID", ""},
    };
    // clang-format on
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(display_name(static_cast<LogLevel>(c.value)), c.log_display);
        EXPECT_EQ(display_name(static_cast<ReportLevel>(c.value)), c.report_display);
        EXPECT_EQ(report_name(static_cast<ReportLevel>(c.value)), c.report);
    }
}

TEST(LogCategoryNames, ReportNamesByValue) {
    // The position in the array is the enumerator's value, so reordering either side makes the
    // test fail.
    const std::string_view names[] = {"startup",   "shutdown", "auth",   "messaging", "game",      "network",
                                      "analytics", "product",  "skins",  "thread",    "modeldata", "config",
                                      "zephyrnet", "test",     "update", "file",      "parsing",   "brickwoldservices"};
    // The bound must equal the number of names; 18 is checked below as the first value past the
    // end.
    for (std::int32_t value = 0; value < 18; ++value) {
        EXPECT_EQ(report_name(static_cast<LogCategory>(value)), names[value]) << value;
    }
    // Ties two enumerators to their numbers: with the loop above, update has to be 14 and network
    // 5.
    EXPECT_EQ(report_name(LogCategory::update), "update");
    EXPECT_EQ(report_name(LogCategory::network), "network");
    EXPECT_EQ(report_name(static_cast<LogCategory>(18)), "");
    EXPECT_EQ(report_name(static_cast<LogCategory>(-1)), "");
}

}  // namespace
}  // namespace velmora::logging
