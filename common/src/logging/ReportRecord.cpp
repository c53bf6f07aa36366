#include "velmora/logging/ReportRecord.h"

#include <chrono>
#include <exception>
#include <ratio>
#include <string>
#include <utility>

#include "velmora/logging/ReportClient.h"

namespace velmora::logging {
namespace {

using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

// Whole seconds since 1970-01-01 UTC: the 100-nanosecond system clock divided by 10,000,000.
std::int64_t seconds_now() {
    return std::chrono::floor<ticks>(std::chrono::system_clock::now()).time_since_epoch().count() / 10'000'000;
}

ReportClient* read_client_slot() {
    detail::ensure_log_system();  // makes the slot's mutex too
    const std::lock_guard lock(current_client_mutex);
    return current_client;
}

// The text a report record hands to the client, empty when it hands over nothing. Attaching
// empties the record's own stream and resets it to good, so an attached record's text is
// exactly that of the LogRecord it holds; an unattached one's is its own stream's, if good.
// A protected LogRecord hands over nothing.
std::string_view delivered_text(bool attached, const LogRecord& inner, const LogStream& own) noexcept {
    if (inner.protected_body()) {
        return {};
    }
    if (attached) {
        return inner.text();
    }
    return own.good() ? own.view() : std::string_view{};
}

// Attaching, the same for both report records: inner takes over record (which is left disabled)
// and the record's own header text is discarded.
void attach_record(LogRecord& inner, bool& attached, LogStream& own, LogRecord&& record) noexcept {
    inner = std::move(record);
    attached = true;
    own.release();
}

// Completing, the same for both report records: deliver hands the text to the client, which is
// read from the slot once to decide and once more to deliver, never held while it runs; then
// the own stream goes and the attached record writes its line.
template <typename Deliver>
void complete_report(bool attached, LogRecord& inner, LogStream& own, Deliver&& deliver) noexcept {
    try {
        const std::string_view text = delivered_text(attached, inner, own);
        if (!text.empty() && read_client_slot() != nullptr) {
            ReportClient* const client = read_client_slot();
            if (client != nullptr) {
                deliver(*client, text);
            }
        }
    } catch (...) {
        // A failing client loses this delivery; the statement goes on to write its line.
    }
    own.release();
    inner.complete();
}

}  // namespace

BreadcrumbLogRecord::BreadcrumbLogRecord(ReportLevel level, const char* source_path, std::size_t source_path_length,
                                         std::int32_t line, LogCategory category, std::string_view type) noexcept {
    if (level == ReportLevel::Debug) {
        return;
    }
    try {
        write_report_header(stream_, level, std::string_view(source_path, source_path_length), line);
        breadcrumb_.level = report_name(level);
        breadcrumb_.timestamp = seconds_now();
        breadcrumb_.category = report_name(category);
        breadcrumb_.type = type;
    } catch (...) {
        stream_.release();
    }
}

BreadcrumbLogRecord& BreadcrumbLogRecord::attach(LogRecord&& record) noexcept {
    attach_record(inner_, attached_, stream_, std::move(record));
    return *this;
}

void BreadcrumbLogRecord::complete() noexcept {
    if (completed_) {
        return;
    }
    completed_ = true;
    complete_report(attached_, inner_, stream_, [this](ReportClient& client, std::string_view text) {
        breadcrumb_.message = std::string(text);
        client.add_breadcrumb(std::move(breadcrumb_));
    });
}

void ErrorEventRecord::start(ReportLevel level, std::string_view source_path, std::int32_t line) noexcept {
    try {
        write_report_header(stream_, level, source_path, line);
    } catch (...) {
        stream_.release();
    }
}

ErrorEventRecord& ErrorEventRecord::attach(LogRecord&& record) noexcept {
    attach_record(inner_, attached_, stream_, std::move(record));
    return *this;
}

void ErrorEventRecord::finish() noexcept {
    completed_ = true;
    complete_report(attached_, inner_, stream_,
                    [](ReportClient& client, std::string_view text) { client.report(text); });
}

}  // namespace velmora::logging
