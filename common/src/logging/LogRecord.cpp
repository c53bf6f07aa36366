#include "velmora/logging/LogRecord.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <exception>
#include <iterator>
#include <ratio>

#include "velmora/filesystem/path.h"
#include "velmora/logging/LogSystem.h"
#include "velmora/protected_data/ProtectedData.h"

namespace velmora::logging {
namespace {

// Per-thread state that keeps the cost of a record down. Everything here is trivially
// destructible, so it stays usable while the thread's other thread-local objects are being
// destroyed; only the spare buffers need the reaper below.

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

// Text buffers of completed records, kept for the next records of the thread; one that held a
// long text is freed instead, so that a thread does not keep a large buffer for good.
constexpr std::size_t spare_capacity = 4;
constexpr std::size_t spare_text_limit = 16 * 1024;
thread_local LogStream::State* spare_states[spare_capacity]{};
thread_local std::size_t spare_count = 0;
thread_local bool spares_closed = false;  // the thread is ending: no more spares

struct SpareReaper {
    SpareReaper() = default;
    SpareReaper(const SpareReaper&) = delete;
    SpareReaper& operator=(const SpareReaper&) = delete;
    ~SpareReaper() {
        spares_closed = true;
        while (spare_count != 0) {
            delete spare_states[--spare_count];
        }
    }
};
thread_local SpareReaper spare_reaper;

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
    std::string_view view() const noexcept {
        return spilled_ ? std::string_view(spill_) : std::string_view(inline_, size_);
    }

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
    stream.write(header);
}

// Appends the decimal digits of value, at least width of them (zeros before).
template <typename Out>
void append_digits(Out& out, std::uint64_t value, std::size_t width) {
    char digits[24];
    char* first = std::end(digits);
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (static_cast<std::size_t>(std::end(digits) - first) < width) {
        *--first = '0';
    }
    out.append(first, static_cast<std::size_t>(std::end(digits) - first));
}

// "%F %T" of a whole second, as the date library writes it: the year right-adjusted in four
// characters with '0' as the fill (so -1 gives "00-1", 10000 gives "10000"), then month, day,
// hours, minutes and seconds in two digits each. The date is the proleptic Gregorian calendar's
// (days-from-civil inverted, as in the date library).
template <typename Out>
void append_date_time(Out& out, std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;  // [0, 146096]
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // March = 0
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    char year_text[24];
    char* first = std::end(year_text);
    std::uint64_t magnitude = static_cast<std::uint64_t>(year < 0 ? -year : year);
    do {
        *--first = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (year < 0) {
        *--first = '-';
    }
    while (std::end(year_text) - first < 4) {
        *--first = '0';
    }
    out.append(first, static_cast<std::size_t>(std::end(year_text) - first));
    out += '-';
    append_digits(out, static_cast<std::uint64_t>(month), 2);
    out += '-';
    append_digits(out, static_cast<std::uint64_t>(day), 2);
    out += ' ';
    append_digits(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    out += ':';
    append_digits(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    out += ':';
    append_digits(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
}

// Text of a bounded size in place, for the per-second cache.
struct FixedText {
    char* data;
    std::size_t size = 0;
    void append(const char* text, std::size_t length) {
        std::memcpy(data + size, text, length);
        size += length;
    }
    FixedText& operator+=(char c) {
        data[size++] = c;
        return *this;
    }
};

template <typename Out>
void append_time_stamp_to(Out& out, LogTime time) {
    const auto second = std::chrono::floor<std::chrono::seconds>(time);
    const std::int64_t key = second.time_since_epoch().count();
    TimeCache& cache = time_cache;
    if (cache.length == 0 || cache.second != key) {
        // At most 6 year characters (the clock spans about 29,000 years either side of 1970)
        // and 15 more.
        FixedText text{cache.text};
        append_date_time(text, key);
        cache.length = text.size;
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

void LogStream::open() {
    if (spare_count != 0 && !spares_closed) {
        state_.reset(spare_states[--spare_count]);
    } else {
        state_.reset(new State);
    }
}

void LogStream::Recycle::operator()(State* state) const noexcept {
    if (spare_count < spare_capacity && !spares_closed && state->text.size() <= spare_text_limit) {
        std::string text = std::move(state->text);
        text.clear();  // keeps the capacity
        *state = State{std::move(text)};
        static_cast<void>(&spare_reaper);  // the reaper frees the spares when the thread ends
        spare_states[spare_count++] = state;
        return;
    }
    delete state;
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

namespace {

// "[" level ": " time ": " source position.
void append_record_header(HeaderText& header, LogLevel level, std::string_view source_path, std::int32_t line) {
    header += '[';
    header += display_name(level);
    header += ": ";
    append_time_stamp_to(header, log_clock_now());
    header += ": ";
    append_source_position(header, source_path, line);
}

}  // namespace

std::string record_text(LogLevel level, std::string_view source_path, std::int32_t line, std::string_view message) {
    HeaderText header;
    append_record_header(header, level, source_path, line);
    std::string text(header.view());
    text += message;
    return text;
}

void LogRecord::start(LogLevel level, std::string_view source_path, std::int32_t line) noexcept {
    try {
        HeaderText header;
        append_record_header(header, level, source_path, line);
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
