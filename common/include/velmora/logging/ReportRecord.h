#pragma once

// Report records: a log statement that should also reach the error-report client (see
// "velmora/logging/ReportClient.h") builds one of these next to its LogRecord and attaches the
// LogRecord to it. When the statement ends, the report record completes first: it hands the
// text to the client (as a breadcrumb, or as an error report), then completes the attached
// LogRecord, which writes the line to the log system as usual.
//
//   BreadcrumbLogRecord  attached LogRecord: line in the log + one breadcrumb whose message is
//                        that same text
//   ErrorEventRecord     attached LogRecord: line in the log + one error report of that text;
//                        alone: no line, one error report of its own text, whose header has no
//                        time: "[Error: NetQueue(203)] ..."
//
// Nothing is delivered when no client is installed, when the text is empty (a Debug
// statement) or when the attached LogRecord is protected.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/logging/LogLevel.h"
#include "velmora/logging/LogRecord.h"
#include "velmora/logging/ReportClient.h"

namespace velmora::logging {

class BreadcrumbLogRecord {
public:
    // Fills the breadcrumb's level, timestamp (whole seconds, now), category and type; a Debug
    // record keeps the breadcrumb's defaults and its own stream is bad from the start.
    BreadcrumbLogRecord(ReportLevel level, const char* source_path, std::size_t source_path_length, std::int32_t line,
                        LogCategory category, std::string_view type) noexcept;
    BreadcrumbLogRecord(const BreadcrumbLogRecord&) = delete;
    BreadcrumbLogRecord& operator=(const BreadcrumbLogRecord&) = delete;
    ~BreadcrumbLogRecord() { complete(); }

    // Takes over record (leaving it disabled) and discards this record's own header text.
    BreadcrumbLogRecord& attach(LogRecord&& record) noexcept;

    // Where insertions go: the attached record's stream, else this record's own.
    LogStream& stream() noexcept { return attached_ ? inner_.stream() : stream_; }

    bool attached() const noexcept { return attached_; }
    const LogRecord& inner() const noexcept { return inner_; }
    const ReportBreadcrumb& breadcrumb() const noexcept { return breadcrumb_; }

    // Delivers the breadcrumb (when a client is present), then completes the attached record.
    // Later calls do nothing. Never throws.
    void complete() noexcept;

private:
    bool attached_ = false;
    bool completed_ = false;
    LogRecord inner_;
    ReportBreadcrumb breadcrumb_;
    LogStream stream_;
};

class ErrorEventRecord {
public:
    ErrorEventRecord(ReportLevel level, const char* source_path, std::size_t source_path_length,
                     std::int32_t line) noexcept {
        if (level != ReportLevel::Debug) {
            start(level, std::string_view(source_path, source_path_length), line);
        }
    }
    ErrorEventRecord(const ErrorEventRecord&) = delete;
    ErrorEventRecord& operator=(const ErrorEventRecord&) = delete;
    ~ErrorEventRecord() { complete(); }

    ErrorEventRecord& attach(LogRecord&& record) noexcept;

    LogStream& stream() noexcept { return attached_ ? inner_.stream() : stream_; }

    bool attached() const noexcept { return attached_; }
    const LogRecord& inner() const noexcept { return inner_; }

    // Reports the text (when a client is present), then completes the attached record.
    // Later calls do nothing. Never throws.
    void complete() noexcept {
        if (!completed_) {
            finish();
        }
    }

private:
    void start(ReportLevel level, std::string_view source_path, std::int32_t line) noexcept;
    void finish() noexcept;

    bool attached_ = false;
    bool completed_ = false;
    LogRecord inner_;
    LogStream stream_;
};

}  // namespace velmora::logging
