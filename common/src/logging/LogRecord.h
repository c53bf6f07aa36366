#pragma once

// LogRecord: the text of one log statement. It starts with a header
//
//   "[" + display name of the level + ": " + UTC time "%F %T" with seven fractional digits +
//   ": " + source file name + "(" + line + ")] "
//
// and then receives the message through stream insertion. When the statement ends the record
// completes and hands its whole text (no line end) to the log system. A Debug record is
// disabled: its stream is in the bad state from the start, so insertions are never formatted,
// no clock is read and nothing is written.
//
// Statements normally use the macros of "logging/Log.h" rather than this class directly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <ostream>
#include <ratio>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "logging/LogLevel.h"

namespace velmora::logging {

// The text stream of a record: an 8-bit character stream that exists only while the record is
// enabled. Without one it is in the bad state and ignores every insertion without formatting
// it. Anything a standard text stream accepts can be inserted (text, numbers, manipulators and
// types with their own operator<< for std::ostream); wide text must be converted to UTF-8
// before insertion.
class LogStream {
public:
    LogStream() noexcept = default;  // bad: no text buffer
    LogStream(LogStream&&) noexcept = default;
    LogStream& operator=(LogStream&&) noexcept = default;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream() = default;

    // True while the stream has a buffer and no insertion has failed.
    bool good() const noexcept { return out_ && out_->good(); }
    // True while the stream has a buffer (it may have failed since).
    bool has_buffer() const noexcept { return out_ != nullptr; }

    template <typename T>
    LogStream& operator<<(const T& value) {
        if (out_) {
            *out_ << value;
        }
        return *this;
    }
    LogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        if (out_) {
            manipulator(*out_);
        }
        return *this;
    }
    LogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        if (out_) {
            manipulator(*out_);
        }
        return *this;
    }
    LogStream& operator<<(std::basic_ios<char>& (*manipulator)(std::basic_ios<char>&)) {
        if (out_) {
            manipulator(*out_);
        }
        return *this;
    }

    // The standard stream behind this one; null while in the bad state from the start.
    std::ostream* ostream() noexcept { return out_.get(); }
    // The text inserted so far; empty without a buffer.
    std::string_view view() const noexcept;

    // Gives the stream an empty buffer in the good state. May throw std::bad_alloc. Buffers are
    // reused within a thread: state, flags, precision, width and fill start out as in a new
    // std::ostringstream (a locale imbued through ostream() is not reset).
    void open();
    // Drops the buffer and its text; the stream is in the bad state afterwards.
    void release() noexcept { out_.reset(); }

private:
    struct Recycle {
        void operator()(std::ostringstream* stream) const noexcept;
    };
    std::unique_ptr<std::ostringstream, Recycle> out_;
};

class LogRecord {
public:
    // A disabled record: the target of a move (see BreadcrumbLogRecord::attach).
    LogRecord() noexcept = default;

    // source_path is the statement's source file path (without extension, e.g.
    // "common/src/net/NetQueue"), given as pointer and length; it need not end in a zero.
    LogRecord(LogLevel level, const char* source_path, std::size_t source_path_length, std::int32_t line) noexcept {
        if (level != LogLevel::Debug) {
            start(level, std::string_view(source_path, source_path_length), line);
        }
    }

    // The target takes the source's text, stream state, header and protection; the source takes
    // the target's former ones (for a fresh target: disabled, so it writes nothing).
    LogRecord(LogRecord&& other) noexcept { swap(other); }
    LogRecord& operator=(LogRecord&& other) noexcept {
        swap(other);
        return *this;
    }
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    ~LogRecord() { complete(); }

    bool enabled() const noexcept { return stream_.good(); }
    LogStream& stream() noexcept { return stream_; }
    // The header text written at the start (the first part of text()); empty for a disabled
    // record.
    std::string_view header() const noexcept { return text().substr(0, header_length_); }
    // The whole text so far: header and message.
    std::string_view text() const noexcept { return stream_.view(); }

    bool protected_body() const noexcept { return protected_body_; }
    // Marks the body (everything after the header) to be written as a protected "[DATA]" block.
    void protect() noexcept { protected_body_ = true; }

    // Ends the record: an enabled record in a good state hands its text to the log system.
    // Releases the stream and the header; later calls do nothing. Never throws.
    void complete() noexcept {
        if (stream_.has_buffer()) {
            finish();
        }
    }

    void swap(LogRecord& other) noexcept {
        std::swap(stream_, other.stream_);
        std::swap(header_length_, other.header_length_);
        std::swap(protected_body_, other.protected_body_);
    }

private:
    void start(LogLevel level, std::string_view source_path, std::int32_t line) noexcept;
    void finish() noexcept;

    LogStream stream_;
    std::size_t header_length_ = 0;
    bool protected_body_ = false;
};

// The clock of log time stamps: the system clock in 100-nanosecond ticks, so that every
// platform shows seven fractional digits.
using LogClockTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using LogTime = std::chrono::time_point<std::chrono::system_clock, LogClockTicks>;

// The current system time floored to LogClockTicks.
LogTime log_clock_now() noexcept;

// Appends the time stamp of time: the text of date::format("%F %T", time), for example
// 2020-09-29 09:15:02.1234567. The date and time of day are formatted by the date library
// once per second and thread; the seven fractional digits are appended from the ticks.
void append_time_stamp(std::string& out, LogTime time);

// The source file name shown in headers: the last component of source_path split by
// parse_native ("\" and "/" separate; empty and "." names are skipped), or the path's root
// when it has no component ("C:" gives "C").
std::string source_file_name(std::string_view source_path);

// Writes the header of a report record: the same as a LogRecord's but without the time.
void write_report_header(LogStream& stream, ReportLevel level, std::string_view source_path, std::int32_t line);

}  // namespace velmora::logging
