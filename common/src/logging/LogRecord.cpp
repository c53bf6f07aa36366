#include "logging/LogRecord.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <exception>
#include <iterator>
#include <ratio>

#include <date/date.h>

#include "filesystem/path.h"
#include "logging/LogSystem.h"
#include "logging/ProtectedData.h"

namespace velmora::logging {
namespace {

// Per-thread state that keeps the cost of a record down. Everything here is trivially
// destructible, so it stays usable while the thread's other thread-local objects are being
// destroyed; only the spare streams need the reaper below.

// The text of the date and time of day for one whole second.
struct TimeCache {
    std::int64_t second = 0;
    std::size_t length = 0;  // 0: empty
    char text[40]{};
};
thread_local TimeCache time_cache;

// The source file name of the last source path seen.
struct SourceNameCache {
    static constexpr std::size_t capacity = 240;
    std::size_t path_length = 0;
    std::size_t name_length = 0;
    bool valid = false;
    char path[capacity]{};
    char name[capacity]{};
};
thread_local SourceNameCache source_name_cache;

// Streams of completed records, kept for the next records of the thread; one that held a long
// text is freed instead, so that a thread does not keep a large buffer for good.
constexpr std::size_t spare_capacity = 4;
constexpr std::size_t spare_text_limit = 16 * 1024;
thread_local std::ostringstream* spare_streams[spare_capacity]{};
thread_local std::size_t spare_count = 0;
thread_local bool spares_closed = false;  // the thread is ending: no more spares

struct SpareReaper {
    SpareReaper() = default;
    SpareReaper(const SpareReaper&) = delete;
    SpareReaper& operator=(const SpareReaper&) = delete;
    ~SpareReaper() {
        spares_closed = true;
        while (spare_count != 0) {
            delete spare_streams[--spare_count];
        }
    }
};
thread_local SpareReaper spare_reaper;

void reset_for_reuse(std::ostringstream& stream) {
    const std::string empty;
    stream.str(empty);  // copies into the buffer, which keeps its capacity
    stream.exceptions(std::ios_base::goodbit);
    stream.clear();
    stream.flags(std::ios_base::skipws | std::ios_base::dec);
    stream.precision(6);
    stream.width(0);
    stream.fill(' ');
}

// The header of one record, built in place: no allocation unless it is unusually long (a long
// source file name), when it moves to a string.
class HeaderText {
public:
    HeaderText() = default;
    HeaderText(const HeaderText&) = delete;
    HeaderText& operator=(const HeaderText&) = delete;

    void append(const char* text, std::size_t length) {
        if (spilled_ || length > capacity - size_) {
            if (!spilled_) {
                spill_.assign(inline_, size_);
                spilled_ = true;
            }
            spill_.append(text, length);
            return;
        }
        std::memcpy(inline_ + size_, text, length);
        size_ += length;
    }
    HeaderText& operator+=(std::string_view text) {
        append(text.data(), text.size());
        return *this;
    }
    HeaderText& operator+=(char c) {
        append(&c, 1);
        return *this;
    }
    std::string_view view() const noexcept { return spilled_ ? std::string_view(spill_) : std::string_view(inline_, size_); }

private:
    static constexpr std::size_t capacity = 160;
    char inline_[capacity];
    std::size_t size_ = 0;
    bool spilled_ = false;
    std::string spill_;
};

std::string_view cached_source_file_name(std::string_view source_path, std::string& fallback) {
    SourceNameCache& cache = source_name_cache;
    if (cache.valid && std::string_view(cache.path, cache.path_length) == source_path) {
        return {cache.name, cache.name_length};
    }
    fallback = source_file_name(source_path);
    if (source_path.size() <= SourceNameCache::capacity && fallback.size() <= SourceNameCache::capacity) {
        source_path.copy(cache.path, source_path.size());
        cache.path_length = source_path.size();
        fallback.copy(cache.name, fallback.size());
        cache.name_length = fallback.size();
        cache.valid = true;
    }
    return fallback;
}

// Appends "<source file name>(<line>)] ".
template <typename Out>
void append_source_position(Out& out, std::string_view source_path, std::int32_t line) {
    std::string fallback;
    out += cached_source_file_name(source_path, fallback);
    out += '(';
    char digits[16];
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), line);
    static_cast<void>(error);  // 16 characters hold every 32-bit value
    out.append(digits, static_cast<std::size_t>(end - digits));
    out += ")] ";
}

// The header of a record or report record is built as text, then written to the stream at once.
void write_header(LogStream& stream, std::string_view header) {
    stream.open();
    stream.ostream()->write(header.data(), static_cast<std::streamsize>(header.size()));
}

template <typename Out>
void append_time_stamp_to(Out& out, LogTime time) {
    const auto second = std::chrono::floor<std::chrono::seconds>(time);
    const std::int64_t key = second.time_since_epoch().count();
    TimeCache& cache = time_cache;
    if (cache.length == 0 || cache.second != key) {
        const std::string text = date::format("%F %T", second);
        if (text.size() > sizeof cache.text) {
            out += date::format("%F %T", time);
            return;
        }
        text.copy(cache.text, text.size());
        cache.length = text.size();
        cache.second = key;
    }
    // The ticks within the second, 0 to 9,999,999, as "." and seven digits.
    auto fraction = static_cast<std::uint32_t>((time - second).count());
    char digits[8];
    digits[0] = '.';
    for (std::size_t i = 7; i != 0; --i) {
        digits[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    out.append(cache.text, cache.length);
    out.append(digits, sizeof digits);
}

}  // namespace

LogTime log_clock_now() noexcept { return std::chrono::floor<LogClockTicks>(std::chrono::system_clock::now()); }

void append_time_stamp(std::string& out, LogTime time) { append_time_stamp_to(out, time); }

std::string_view LogStream::view() const noexcept {
    if (!out_) {
        return {};
    }
    return out_->view();
}

void LogStream::open() {
    if (spare_count != 0 && !spares_closed) {
        out_.reset(spare_streams[--spare_count]);
        return;
    }
    out_.reset(new std::ostringstream);
}

void LogStream::Recycle::operator()(std::ostringstream* stream) const noexcept {
    if (spare_count < spare_capacity && !spares_closed && stream->view().size() <= spare_text_limit) {
        try {
            reset_for_reuse(*stream);
            static_cast<void>(&spare_reaper);  // the reaper frees the spares when the thread ends
            spare_streams[spare_count++] = stream;
            return;
        } catch (...) {
        }
    }
    delete stream;
}

std::string source_file_name(std::string_view source_path) {
    velmora::filesystem::path parsed = velmora::filesystem::parse_native(source_path);
    if (!parsed.components.empty()) {
        return std::move(parsed.components.back());
    }
    return std::move(parsed.root);
}

void write_report_header(LogStream& stream, ReportLevel level, std::string_view source_path, std::int32_t line) {
    HeaderText header;
    header += '[';
    header += display_name(level);
    header += ": ";
    append_source_position(header, source_path, line);
    write_header(stream, header.view());
}

void LogRecord::start(LogLevel level, std::string_view source_path, std::int32_t line) noexcept {
    try {
        HeaderText header;
        header += '[';
        header += display_name(level);
        header += ": ";
        append_time_stamp_to(header, log_clock_now());
        header += ": ";
        append_source_position(header, source_path, line);
        write_header(stream_, header.view());
        header_length_ = header.view().size();
    } catch (...) {
        // Out of memory while starting: the record stays disabled.
        stream_.release();
        header_length_ = 0;
    }
}

void LogRecord::finish() noexcept {
    try {
        if (stream_.good()) {
            detail::ensure_log_system();
            if (LogSystem* system = log_system.get()) {
                const std::string_view text = stream_.view();
                if (protected_body_) {
                    const std::size_t header_length = std::min(header_length_, text.size());
                    std::string line(text.substr(0, header_length));
                    line += protect_text(text.substr(header_length));
                    system->write(line);
                } else {
                    system->write(text);
                }
            }
        }
    } catch (...) {
        // Completion never throws into the statement; the text is lost.
    }
    stream_.release();
    header_length_ = 0;
}

}  // namespace velmora::logging
