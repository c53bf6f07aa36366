#pragma once

// Collects the texts that reach the log system while it exists (one per completed record), so
// that tests can look at the log lines their statements and the reporter made. Only one may
// exist at a time; its destructor installs a sink that drops everything.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const;
    void clear();
    // Lines that contain fragment.
    std::vector<std::string> containing(std::string_view fragment) const;
    // Waits until a line containing fragment has arrived; false when none came within limit.
    bool wait_for(std::string_view fragment, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable arrived;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
