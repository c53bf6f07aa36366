#pragma once

// The log of a real run as the program tests read it: the message bodies of updateLog.txt (the
// part after each header), in order.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogReader.h"

namespace velmora::updater::testing {

// Every line must end in CR LF and name in its header the driver's source file or that of the
// platform's system calls (which warn about what the file system did beside a step).
inline std::vector<std::string> log_bodies_of(const std::filesystem::path& log) {
    std::vector<std::string> bodies;
    for (const auto& read : velmora::testing::read_log_file(log)) {
        EXPECT_TRUE(read.crlf) << "lines end in CR LF";
        const std::string& line = read.text;
        EXPECT_TRUE(line.find(": NativeUpdaterWin32(") != std::string::npos ||
                    line.find(": system_posix(") != std::string::npos ||
                    line.find(": system_win(") != std::string::npos)
            << line;
        const auto end = line.find(")] ");
        bodies.push_back(end == std::string::npos ? line : line.substr(end + 3));
    }
    return bodies;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether a line matches `pattern`, in which each "\u2026" (an ellipsis) stands for any text
// (the parts of a line that depend on the build, such as offsets into a program).
inline bool matches(std::string_view line, std::string_view pattern) {
    const std::string_view any = "\u2026";
    const auto hole = pattern.find(any);
    if (hole == std::string_view::npos) return line == pattern;
    const std::string_view prefix = pattern.substr(0, hole);
    if (line.substr(0, prefix.size()) != prefix) return false;
    const std::string_view rest = pattern.substr(hole + any.size());
    for (std::size_t at = prefix.size(); at <= line.size(); ++at) {
        if (matches(line.substr(at), rest)) return true;
    }
    return false;
}

inline bool contains_matching(const std::vector<std::string>& lines, const std::string& pattern) {
    for (const auto& line : lines) {
        if (matches(line, pattern)) return true;
    }
    return false;
}

}  // namespace velmora::updater::testing
