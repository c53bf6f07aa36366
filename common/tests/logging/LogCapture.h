#pragma once

// Test sink for the process-wide log system: every text written while a LogCapture exists is
// kept in order. The sink shares its list, so it stays valid after the capture is gone; the
// destructor installs a sink that drops everything.

#include <memory>
#include <string>
#include <vector>

namespace velmora::logging::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The texts written so far (read only while no other thread logs).
    const std::vector<std::string>& lines() const { return *lines_; }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// The header regular expression of a LogRecord, for level and file name (regex-escaped).
std::string header_pattern(const std::string& level, const std::string& file_name, int line);

}  // namespace velmora::logging::testing
