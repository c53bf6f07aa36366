#pragma once

// Log statements. Each form is one full expression; the message follows with stream
// insertion, and the record completes when the statement ends:
//
//   VELMORA_LOG(Info) << "text " << 42;
//       a plain LogRecord: one line in the log.
//   VELMORA_LOG_BREADCRUMB(Info, update, "default") << "text";
//       a LogRecord attached to a BreadcrumbLogRecord of category LogCategory::update: one
//       line in the log and, with a client installed, one breadcrumb of the same text.
//   VELMORA_LOG_ERROR(Error) << "text";
//       a LogRecord attached to an ErrorEventRecord: one line in the log and, with a client
//       installed, one error report of the same text.
//   VELMORA_LOG_ERROR_ONLY(Error) << "text";
//       an ErrorEventRecord alone: nothing in the log; with a client installed, one error
//       report of "[Error: File(12)] text".
//   VELMORA_LOG_PROTECTED(Info) << "secret " << 42;
//       a plain LogRecord marked protected: one line in the log whose header is in the clear
//       and whose body ("secret 42") is a "[DATA]" block for the build's recipient key
//       (velmora/protected_data/ProtectedData.h), which velmora-logdata decrypt opens.
//
// The level is an enumerator name of LogLevel (Debug, Info, Warning, Error) or, for the report
// forms, of ReportLevel (which adds Exception); the category one of LogCategory. Debug
// statements are disabled: their operands are evaluated but never formatted. Every statement
// passes its source file path without extension, computed at compile time from __FILE__,
// and its line. The log line shows only the last name of the path, but the whole of __FILE__
// is in the program's data: this project's build maps its source-tree prefix away
// (-fmacro-prefix-map, giving e.g. "common/src/net/NetQueue"); an embedding program that does
// not want its build folder's absolute paths in its binary passes the same option for its
// own sources (see README, "Embedding the shared code").
//
// A file whose lines carry another source name, one that the log's readers know them by,
// defines VELMORA_LOG_SOURCE_FILE as that path (a string literal) before it includes this
// header; its statements then pass that path instead of their own.
//
// In the report forms the LogRecord is made first, then the report record, then the one is
// attached to the other; at the end of the statement the report record completes first (it
// delivers to the client and writes the line) and the emptied LogRecord second.

#include <cstddef>
#include <string_view>
#include <utility>

#include "velmora/logging/LogLevel.h"
#include "velmora/logging/LogRecord.h"
#include "velmora/logging/LogSystem.h"
#include "velmora/logging/ReportRecord.h"

namespace velmora::logging::detail {

// file without the extension of its last name: "common/src/net/NetQueue.cpp" gives
// "common/src/net/NetQueue". A name that starts with its only dot keeps it.
consteval std::string_view source_path_of(std::string_view file) {
    const std::size_t separator = file.find_last_of("/\\");
    const std::size_t name_start = separator == std::string_view::npos ? 0 : separator + 1;
    const std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot <= name_start) {
        return file;
    }
    return file.substr(0, dot);
}

// The two records of a report statement. Members are initialised in order (the LogRecord
// first) and destroyed in reverse order (the report record first). The macros put the braced
// initialiser in parentheses, so that a statement can stand inside another macro's argument.
template <typename Report>
struct ReportStatement {
    ::velmora::logging::LogRecord record;
    Report report;

    ::velmora::logging::LogStream& stream() noexcept { return report.attach(std::move(record)).stream(); }
};

// The stream of a protected statement's record, which lives to the end of the statement.
inline ::velmora::logging::LogStream& protected_stream(::velmora::logging::LogRecord&& record) noexcept {
    record.protect();
    return record.stream();
}

}  // namespace velmora::logging::detail

#ifndef VELMORA_LOG_SOURCE_FILE
#define VELMORA_LOG_SOURCE_FILE __FILE__
#endif

#define VELMORA_LOG_DETAIL_SOURCE                                               \
    ::velmora::logging::detail::source_path_of(VELMORA_LOG_SOURCE_FILE).data(), \
        ::velmora::logging::detail::source_path_of(VELMORA_LOG_SOURCE_FILE).size(), __LINE__

#define VELMORA_LOG(level) \
    ::velmora::logging::LogRecord(::velmora::logging::LogLevel::level, VELMORA_LOG_DETAIL_SOURCE).stream()

#define VELMORA_LOG_PROTECTED(level)              \
    ::velmora::logging::detail::protected_stream( \
        ::velmora::logging::LogRecord(::velmora::logging::LogLevel::level, VELMORA_LOG_DETAIL_SOURCE))

#define VELMORA_LOG_BREADCRUMB(level, category, type)                                                               \
    (::velmora::logging::detail::ReportStatement<::velmora::logging::BreadcrumbLogRecord>{                          \
         ::velmora::logging::LogRecord(::velmora::logging::log_level_of(::velmora::logging::ReportLevel::level),    \
                                       VELMORA_LOG_DETAIL_SOURCE),                                                  \
         ::velmora::logging::BreadcrumbLogRecord(::velmora::logging::ReportLevel::level, VELMORA_LOG_DETAIL_SOURCE, \
                                                 ::velmora::logging::LogCategory::category, type)})                 \
        .stream()

#define VELMORA_LOG_ERROR(level)                                                                                   \
    (::velmora::logging::detail::ReportStatement<::velmora::logging::ErrorEventRecord>{                            \
         ::velmora::logging::LogRecord(::velmora::logging::log_level_of(::velmora::logging::ReportLevel::level),   \
                                       VELMORA_LOG_DETAIL_SOURCE),                                                 \
         ::velmora::logging::ErrorEventRecord(::velmora::logging::ReportLevel::level, VELMORA_LOG_DETAIL_SOURCE)}) \
        .stream()

#define VELMORA_LOG_ERROR_ONLY(level) \
    ::velmora::logging::ErrorEventRecord(::velmora::logging::ReportLevel::level, VELMORA_LOG_DETAIL_SOURCE).stream()
