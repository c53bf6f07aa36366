#pragma once

// A watcher of the launcher's path for the program tests: it samples the path every millisecond
// on its own thread (a final link not followed) and counts the samples that found nothing there,
// and the longest time the path stayed empty.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora::updater::testing {

class PathWatcher {
public:
    explicit PathWatcher(std::filesystem::path file) : file_(std::move(file)), thread_([this] { watch(); }) {}
    ~PathWatcher() { stop(); }
    PathWatcher(const PathWatcher&) = delete;
    PathWatcher& operator=(const PathWatcher&) = delete;

    void stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
    }
    int missing_samples() const { return missing_; }
    // The longest time the path held nothing, from the first sample that missed it to the first
    // one that found it again (or the end), in milliseconds.
    double longest_missing_ms() const { return longest_ms_; }

private:
    void watch() {
        bool missing = false;
        auto since = std::chrono::steady_clock::now();
        auto close_stretch = [&](std::chrono::steady_clock::time_point now) {
            if (missing) {
                longest_ms_ = std::max(longest_ms_, std::chrono::duration<double, std::milli>(now - since).count());
            }
            missing = false;
        };
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) {
                ++missing_;
                if (!missing) since = now;
                missing = true;
            } else {
                close_stretch(now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close_stretch(std::chrono::steady_clock::now());
    }

    std::filesystem::path file_;
    std::atomic<bool> stop_{false};
    int missing_ = 0;
    double longest_ms_ = 0;
    std::thread thread_;
};

}  // namespace velmora::updater::testing
