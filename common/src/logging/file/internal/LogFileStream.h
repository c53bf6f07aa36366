#pragma once

// LogFileStream: the stream of the log file behind the file sink.

#include <cstdio>
#include <string_view>

#include "velmora/filesystem/path.h"

namespace velmora::logging {

class LogFileStream {
public:
    // Opens the file for writing (truncated, or appended to); a stream that could not be
    // opened is failed from the start.
    LogFileStream(const velmora::filesystem::path& file, bool append) noexcept;
    ~LogFileStream();
    LogFileStream(const LogFileStream&) = delete;
    LogFileStream& operator=(const LogFileStream&) = delete;

    // Writes text and a line end and flushes; does nothing once the stream has failed.
    void write_line(std::string_view text) noexcept;

    bool failed() const noexcept { return failed_; }

private:
    // The platform halves: the stream opening, and text written with every LF as CR LF.
    static std::FILE* open(const velmora::filesystem::path& file, bool append) noexcept;
    static bool put(std::FILE* stream, std::string_view text) noexcept;

    std::FILE* stream_ = nullptr;
    bool failed_ = false;
};

}  // namespace velmora::logging
