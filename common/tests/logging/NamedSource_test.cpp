// Statements of a file that names its source (VELMORA_LOG_SOURCE_FILE before the log header):
// every form's line carries that name, with the statement's own line.
#define VELMORA_LOG_SOURCE_FILE "tools/Known/KnownSource.cpp"

#include <cstddef>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "velmora/logging/Log.h"

namespace velmora::logging {
namespace {

using testing::header_pattern;
using testing::LogCapture;

TEST(LogStatement, AFileThatNamesItsSourceGivesThatNameToEveryForm) {
    LogCapture capture;
    const int line = __LINE__ + 1;
    VELMORA_LOG(Info) << "plain";
    VELMORA_LOG_BREADCRUMB(Warning, update, "default") << "breadcrumb";
    VELMORA_LOG_ERROR(Error) << "error";
    const std::string expected[] = {
        header_pattern("Info", "KnownSource", line) + "plain",
        header_pattern("Warning", "KnownSource", line + 1) + "breadcrumb",
        header_pattern("Error", "KnownSource", line + 2) + "error",
    };
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    }
}

}  // namespace
}  // namespace velmora::logging
