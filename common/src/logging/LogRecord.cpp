#include "logging/LogRecord.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <ratio>

#include <date/date.h>

#include "filesystem/path.h"
#include "logging/LogSystem.h"
#include "logging/ProtectedData.h"

namespace logging {
namespace {

// The time stamp has seven fractional digits on every platform: the system clock is floored to
// 100-nanosecond ticks before formatting.
using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

void write_time_stamp(std::ostream& out) {
    const date::sys_time<ticks> now = std::chrono::floor<ticks>(std::chrono::system_clock::now());
    out << date::format("%F %T", now);
}

}  // namespace

std::string_view LogStream::view() const noexcept {
    if (!out_) {
        return {};
    }
    return out_->view();
}

void LogStream::open() { out_.reset(new std::ostringstream); }

void LogStream::Recycle::operator()(std::ostringstream* stream) const noexcept { delete stream; }

std::string source_file_name(std::string_view source_path) {
    velmora::filesystem::path parsed = velmora::filesystem::parse_native(source_path);
    if (!parsed.components.empty()) {
        return std::move(parsed.components.back());
    }
    return std::move(parsed.root);
}

void write_report_header(LogStream& stream, ReportLevel level, std::string_view source_path, std::int32_t line) {
    stream.open();
    *stream.ostream() << '[' << display_name(level) << ": " << source_file_name(source_path) << '(' << line << ")] ";
}

void LogRecord::start(LogLevel level, std::string_view source_path, std::int32_t line) noexcept {
    try {
        stream_.open();
        std::ostream& out = *stream_.ostream();
        out << '[' << display_name(level) << ": ";
        write_time_stamp(out);
        out << ": " << source_file_name(source_path) << '(' << line << ")] ";
        header_.assign(stream_.view());
    } catch (...) {
        // Out of memory while starting: the record stays disabled.
        stream_.release();
        header_.clear();
    }
}

void LogRecord::finish() noexcept {
    try {
        if (stream_.good()) {
            detail::ensure_log_system();
            if (LogSystem* system = log_system.get()) {
                const std::string_view text = stream_.view();
                if (protected_body_) {
                    const std::size_t header_length = std::min(header_.size(), text.size());
                    system->write(header_ + protect_text(text.substr(header_length)));
                } else {
                    system->write(text);
                }
            }
        }
    } catch (...) {
        // Completion never throws into the statement; the text is lost.
    }
    stream_.release();
    std::string().swap(header_);
}

}  // namespace logging
