#pragma once

// LogRecord: the text of one log statement. It starts with a header
//
//   "[" + display name of the level + ": " + UTC time "%F %T" with seven fractional digits +
//   ": " + source file name + "(" + line + ")] "
//
// and then receives the message through insertion into its LogStream, which formats as a
// standard text stream does (see LogStream). When the statement ends the record completes and
// hands its whole text (no line end) to the log system, unless an insertion failed. A Debug
// record is disabled: its stream is in the bad state from the start, so insertions are never
// formatted, no clock is read and nothing is written.
//
// Statements normally use the macros of "velmora/logging/Log.h" rather than this class directly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <ios>
#include <memory>
#include <ostream>
#include <ratio>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velmora/logging/LogLevel.h"

namespace velmora::logging {

// The text stream of a record: 8-bit text that exists only while the record is enabled.
// Without a buffer it is in the bad state and ignores every insertion without formatting it.
//
// It formats as a std::ostringstream in the classic locale would, byte for byte, but without
// one: text (const char*, std::string, std::string_view, char, signed and unsigned char and
// their strings), bool, every integer type, float, double, long double, pointers, nullptr, the
// standard manipulators of <ios> (std::hex, std::showbase, std::fixed, std::left, ...), of
// <iomanip> (std::setw, std::setprecision, std::setfill, std::setbase, std::setiosflags,
// std::resetiosflags) and std::endl, std::ends, std::flush. Format flags, precision, fill and
// width behave as on the standard stream (the width applies to the next formatted insertion
// and is then reset); a null const char* puts the stream in the failed state, as it does a
// standard stream, and a failed record writes nothing. Floating-point text comes from the C
// library's snprintf with the format the standard library builds ('+' for showpos, '#' for
// showpoint, the precision except for hexfloat, f, e/E, a/A or g/G), with '.' as the decimal
// point whatever the C locale.
//
// Anything else with an operator<< for std::ostream (types of the program, std::quoted,
// std::put_time, enumerations, function pointers, ...) still works: it is inserted into a
// std::ostringstream that takes this stream's flags, precision, width and fill and hands back
// its text and state. That path is a template, made only where such a value is inserted, so a
// program that inserts none links no stream code. Wide text must be converted to UTF-8 before
// insertion; a locale cannot be imbued (the text is always the classic locale's).
class LogStream {
public:
    LogStream() noexcept = default;             // bad: no text buffer
    LogStream(LogStream&&) noexcept = default;  // the source is left without a buffer
    LogStream& operator=(LogStream&&) noexcept = default;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream() = default;

    // True while the stream has a buffer and no insertion has failed.
    bool good() const noexcept { return state_ && !state_->failed; }
    // True while the stream has a buffer (it may have failed since).
    bool has_buffer() const noexcept { return state_ != nullptr; }
    // Puts a stream that has a buffer in the failed state, as setstate(failbit) does a
    // standard stream: its record then writes nothing.
    void set_failed() noexcept {
        if (state_) {
            state_->failed = true;
        }
    }

    // The format state, as a standard stream's flags(), precision(), width() and fill(); without
    // a buffer, that of a new standard stream.
    std::ios_base::fmtflags flags() const noexcept { return state_ ? state_->flags : State().flags; }
    std::streamsize precision() const noexcept { return state_ ? state_->precision : State().precision; }
    std::streamsize width() const noexcept { return state_ ? state_->width : State().width; }
    char fill() const noexcept { return state_ ? state_->fill : State().fill; }

    LogStream& operator<<(const char* text) {
        if (good()) {
            put_c_string(text);
        }
        return *this;
    }
    LogStream& operator<<(const signed char* text) { return *this << reinterpret_cast<const char*>(text); }
    LogStream& operator<<(const unsigned char* text) { return *this << reinterpret_cast<const char*>(text); }
    LogStream& operator<<(const std::string& text) { return put_checked(text.data(), text.size()); }
    LogStream& operator<<(std::string_view text) { return put_checked(text.data(), text.size()); }
    LogStream& operator<<(char c) { return put_checked(&c, 1); }
    LogStream& operator<<(signed char c) { return *this << static_cast<char>(c); }
    LogStream& operator<<(unsigned char c) { return *this << static_cast<char>(c); }
    // The standard stream's "nullptr".
    LogStream& operator<<(std::nullptr_t) { return put_checked("nullptr", 7); }

    LogStream& operator<<(bool value) {
        if (good()) {
            put_bool(value);
        }
        return *this;
    }
    // short and int in hex or octal show the bits of their own width, as on the standard stream.
    LogStream& operator<<(short value) {
        if (good()) {
            put_integer(hex_or_oct() ? static_cast<long>(static_cast<unsigned short>(value))
                                     : static_cast<long>(value));
        }
        return *this;
    }
    LogStream& operator<<(unsigned short value) { return put_checked_integer(static_cast<unsigned long>(value)); }
    LogStream& operator<<(int value) {
        if (good()) {
            put_integer(hex_or_oct() ? static_cast<long>(static_cast<unsigned int>(value)) : static_cast<long>(value));
        }
        return *this;
    }
    LogStream& operator<<(unsigned int value) { return put_checked_integer(static_cast<unsigned long>(value)); }
    LogStream& operator<<(long value) { return put_checked_integer(value); }
    LogStream& operator<<(unsigned long value) { return put_checked_integer(value); }
    LogStream& operator<<(long long value) { return put_checked_integer(value); }
    LogStream& operator<<(unsigned long long value) { return put_checked_integer(value); }

    LogStream& operator<<(float value) { return *this << static_cast<double>(value); }
    LogStream& operator<<(double value) {
        if (good()) {
            put_floating(value);
        }
        return *this;
    }
    LogStream& operator<<(long double value) {
        if (good()) {
            put_floating(value);
        }
        return *this;
    }
    LogStream& operator<<(const void* pointer) {
        if (good()) {
            put_pointer(pointer);
        }
        return *this;
    }

    // The manipulators of <ios>. Known ones are told apart by address; inlined, the comparisons
    // fold away. Any other function of this type is applied to a standard stream (see above).
    [[gnu::always_inline]] LogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        if (good()) {
            manipulate(manipulator);
        }
        return *this;
    }
    // std::endl (a line feed), std::ends (a zero character), std::flush (nothing here).
    [[gnu::always_inline]] LogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        if (good()) {
            manipulate(manipulator);
        }
        return *this;
    }
    LogStream& operator<<(std::basic_ios<char>& (*manipulator)(std::basic_ios<char>&)) {
        if (good()) {
            insert_through_ostream(manipulator);
        }
        return *this;
    }

#if defined(__GLIBCXX__)
    // The manipulators of <iomanip> that set the format state; put_time, quoted and the
    // money manipulators go through a standard stream.
    LogStream& operator<<(decltype(std::setw(0)) manipulator) noexcept {
        state_->width = manipulator._M_n;
        return *this;
    }
    LogStream& operator<<(decltype(std::setprecision(0)) manipulator) noexcept {
        state_->precision = manipulator._M_n;
        return *this;
    }
    LogStream& operator<<(decltype(std::setfill('x')) manipulator) noexcept {
        state_->fill = manipulator._M_c;
        return *this;
    }
    LogStream& operator<<(decltype(std::setbase(0)) manipulator) noexcept {
        const int base = manipulator._M_base;
        setf(base == 8    ? std::ios_base::oct
             : base == 10 ? std::ios_base::dec
             : base == 16 ? std::ios_base::hex
                          : std::ios_base::fmtflags(0),
             std::ios_base::basefield);
        return *this;
    }
    LogStream& operator<<(decltype(std::setiosflags(std::ios_base::fmtflags(0))) manipulator) noexcept {
        state_->flags |= manipulator._M_mask;
        return *this;
    }
    LogStream& operator<<(decltype(std::resetiosflags(std::ios_base::fmtflags(0))) manipulator) noexcept {
        state_->flags &= ~manipulator._M_mask;
        return *this;
    }
#endif

    // Everything else: pointers, arrays, then the standard stream.
    template <typename T>
    LogStream& operator<<(const T& value) {
        if constexpr (std::is_array_v<T>) {
            using Element = std::remove_const_t<std::remove_extent_t<T>>;
            if constexpr (std::is_same_v<Element, char> || std::is_same_v<Element, signed char> ||
                          std::is_same_v<Element, unsigned char>) {
                return *this << reinterpret_cast<const char*>(&value[0]);
            } else {
                return *this << &value[0];
            }
        } else if constexpr (std::is_pointer_v<T>) {
            using Pointee = std::remove_const_t<std::remove_pointer_t<T>>;
            if constexpr (std::is_same_v<Pointee, char> || std::is_same_v<Pointee, signed char> ||
                          std::is_same_v<Pointee, unsigned char>) {
                return *this << reinterpret_cast<const char*>(value);
            } else if constexpr (std::is_convertible_v<T, const void*>) {
                return *this << static_cast<const void*>(value);
            } else {
                if (good()) {
                    insert_through_ostream(value);  // function and volatile pointers: a bool
                }
                return *this;
            }
        } else {
            if (good()) {
                insert_through_ostream(value);
            }
            return *this;
        }
    }

    // The text inserted so far; empty without a buffer.
    std::string_view view() const noexcept { return state_ ? std::string_view(state_->text) : std::string_view(); }

    // Gives the stream an empty buffer in the good state. May throw std::bad_alloc. Buffers are
    // reused within a thread; flags, precision, width and fill start out as in a new
    // std::ostringstream.
    void open();
    // Appends text as it is, ignoring the width (the record's header).
    void write(std::string_view text) {
        if (good()) {
            state_->text.append(text.data(), text.size());
        }
    }
    // Drops the buffer and its text; the stream is in the bad state afterwards.
    void release() noexcept { state_.reset(); }

    // The buffer of an open stream with its format state, as a new std::ostringstream has it;
    // reused within a thread. A disabled record has none, which is all it costs.
    struct State {
        std::string text;
        std::ios_base::fmtflags flags = std::ios_base::skipws | std::ios_base::dec;
        std::streamsize precision = 6;
        std::streamsize width = 0;
        char fill = ' ';
        bool failed = false;
    };

private:
    struct Recycle {
        void operator()(State* state) const noexcept;
    };

    bool hex_or_oct() const noexcept {
        const std::ios_base::fmtflags base = state_->flags & std::ios_base::basefield;
        return base == std::ios_base::oct || base == std::ios_base::hex;
    }
    void setf(std::ios_base::fmtflags set, std::ios_base::fmtflags mask) noexcept {
        state_->flags = (state_->flags & ~mask) | (set & mask);
    }

    LogStream& put_checked(const char* text, std::size_t length) {
        if (good()) {
            put_text(text, length);
        }
        return *this;
    }
    template <typename Integer>
    LogStream& put_checked_integer(Integer value) {
        if (good()) {
            put_integer(value);
        }
        return *this;
    }
    // Text padded to the width (fill before it unless left-adjusted); resets the width.
    void put_text(const char* text, std::size_t length) {
        if (state_->width > 0 && static_cast<std::size_t>(state_->width) > length) {
            put_padded_text(text, length);
        } else {
            state_->text.append(text, length);
        }
        state_->width = 0;
    }
    void put_padded_text(const char* text, std::size_t length);
    void put_c_string(const char* text);
    void put_bool(bool value);
    void put_integer(long value);
    void put_integer(unsigned long value);
    void put_integer(long long value);
    void put_integer(unsigned long long value);
    void put_floating(double value);
    void put_floating(long double value);
    template <typename Floating>
    void put_floating_value(Floating value);  // in LogStream.cpp, for the two above
    void put_floating_text(const char* text, std::size_t length);
    void put_pointer(const void* pointer);
    // A number's text padded as the standard library pads numbers: left, internal (after a sign
    // or "0x"), or right; resets the width.
    void put_number(const char* text, std::size_t length);

    [[gnu::always_inline]] void manipulate(std::ios_base& (*manipulator)(std::ios_base&)) {
        using std::ios_base;
        if (manipulator == &std::hex) {
            setf(ios_base::hex, ios_base::basefield);
        } else if (manipulator == &std::dec) {
            setf(ios_base::dec, ios_base::basefield);
        } else if (manipulator == &std::oct) {
            setf(ios_base::oct, ios_base::basefield);
        } else if (manipulator == &std::fixed) {
            setf(ios_base::fixed, ios_base::floatfield);
        } else if (manipulator == &std::scientific) {
            setf(ios_base::scientific, ios_base::floatfield);
        } else if (manipulator == &std::hexfloat) {
            setf(ios_base::fixed | ios_base::scientific, ios_base::floatfield);
        } else if (manipulator == &std::defaultfloat) {
            state_->flags &= ~ios_base::floatfield;
        } else if (manipulator == &std::left) {
            setf(ios_base::left, ios_base::adjustfield);
        } else if (manipulator == &std::right) {
            setf(ios_base::right, ios_base::adjustfield);
        } else if (manipulator == &std::internal) {
            setf(ios_base::internal, ios_base::adjustfield);
        } else if (manipulator == &std::showbase) {
            state_->flags |= ios_base::showbase;
        } else if (manipulator == &std::noshowbase) {
            state_->flags &= ~ios_base::showbase;
        } else if (manipulator == &std::uppercase) {
            state_->flags |= ios_base::uppercase;
        } else if (manipulator == &std::nouppercase) {
            state_->flags &= ~ios_base::uppercase;
        } else if (manipulator == &std::showpos) {
            state_->flags |= ios_base::showpos;
        } else if (manipulator == &std::noshowpos) {
            state_->flags &= ~ios_base::showpos;
        } else if (manipulator == &std::showpoint) {
            state_->flags |= ios_base::showpoint;
        } else if (manipulator == &std::noshowpoint) {
            state_->flags &= ~ios_base::showpoint;
        } else if (manipulator == &std::boolalpha) {
            state_->flags |= ios_base::boolalpha;
        } else if (manipulator == &std::noboolalpha) {
            state_->flags &= ~ios_base::boolalpha;
        } else if (manipulator == &std::skipws) {
            state_->flags |= ios_base::skipws;
        } else if (manipulator == &std::noskipws) {
            state_->flags &= ~ios_base::skipws;
        } else if (manipulator == &std::unitbuf) {
            state_->flags |= ios_base::unitbuf;
        } else if (manipulator == &std::nounitbuf) {
            state_->flags &= ~ios_base::unitbuf;
        } else {
            insert_through_ostream(manipulator);
        }
    }
    [[gnu::always_inline]] void manipulate(std::ostream& (*manipulator)(std::ostream&)) {
        if (manipulator == &std::endl<char, std::char_traits<char>>) {
            state_->text.push_back('\n');
        } else if (manipulator == &std::ends<char, std::char_traits<char>>) {
            state_->text.push_back('\0');
        } else if (manipulator != &std::flush<char, std::char_traits<char>>) {
            insert_through_ostream(manipulator);
        }
    }

    // The standard stream path: value goes into a std::ostringstream set up with this stream's
    // format state, which then comes back with the text.
    template <typename T>
    void insert_through_ostream(const T& value) {
        std::ostringstream out;
        out.flags(state_->flags);
        out.precision(state_->precision);
        out.width(state_->width);
        out.fill(state_->fill);
        out << value;
        state_->flags = out.flags();
        state_->precision = out.precision();
        state_->width = out.width();
        state_->fill = out.fill();
        const std::string text = std::move(out).str();
        state_->text.append(text);
        if (out.fail()) {
            state_->failed = true;
        }
    }

    std::unique_ptr<State, Recycle> state_;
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

// Appends the time stamp of time: the text the date library's date::format("%F %T", time)
// gives, for example 2020-09-29 09:15:02.1234567, and for years outside 0000-9999 too ("00-1",
// "10000"). The date and time of day are computed once per second and thread; the seven
// fractional digits are appended from the ticks.
void append_time_stamp(std::string& out, LogTime time);

// The source file name shown in headers: the last component of source_path split by
// parse_native ("\" and "/" separate; empty and "." names are skipped), or the path's root
// when it has no component ("C:" gives "C").
std::string source_file_name(std::string_view source_path);

// The text a record of level, source_path and line with message would have, with the current
// time: for lines the log system writes itself, where a record would write into the log system
// whose lock is held.
std::string record_text(LogLevel level, std::string_view source_path, std::int32_t line, std::string_view message);

// Writes the header of a report record: the same as a LogRecord's but without the time.
void write_report_header(LogStream& stream, ReportLevel level, std::string_view source_path, std::int32_t line);

}  // namespace velmora::logging
