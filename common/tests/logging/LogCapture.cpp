/*
 * Routes what the log system writes into a list that the capture and its sink own together, and
 * builds the pattern that record headers are matched against.
 */
#include "LogCapture.h"

#include <string_view>

#include "logging/LogSystem.h"

namespace velmora::logging::testing {

LogCapture::LogCapture() : lines_(std::make_shared<std::vector<std::string>>()) {
    log_system->set_sink([lines = lines_](std::string_view text) { lines->emplace_back(text); });
}

LogCapture::~LogCapture() {
    log_system->set_sink([](std::string_view) {});
}

// The arguments are spliced in as regex text; seven fraction digits mean steps of 100 ns.
std::string header_pattern(const std::string& level, const std::string& file_name, int line) {
    return "\\[" + level + ": [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{7}: " + file_name + "\\(" +
           std::to_string(line) + "\\)\\] ";
}

}  // namespace velmora::logging::testing
