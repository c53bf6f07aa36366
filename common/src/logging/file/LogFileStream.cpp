/*
 * Keeps a log file open and writes it line by line until the first failure.
 */
#include "internal/LogFileStream.h"

namespace velmora::logging {

// stream_ must stay declared before failed_, whose initialiser reads it.
LogFileStream::LogFileStream(const velmora::filesystem::path& file, bool append) noexcept
    : stream_(open(file, append)), failed_(stream_ == nullptr) {}

LogFileStream::~LogFileStream() {
    if (stream_ != nullptr) std::fclose(stream_);
}

void LogFileStream::write_line(std::string_view text) noexcept {
    if (failed_) return;
    if (!put(stream_, text) || !put(stream_, "\n") || std::fflush(stream_) != 0) failed_ = true;
}

}  // namespace velmora::logging
