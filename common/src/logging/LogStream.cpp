// The formatting of LogStream: the rules of the standard library's num_put and of its character
// and string insertion in the classic locale, written out so that the program needs none of the
// stream and locale machinery.

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "velmora/logging/LogRecord.h"

namespace velmora::logging {
namespace {

using std::ios_base;

// Digits of an unsigned value, written backwards from end; returns the first character.
template <typename Unsigned>
char* integer_digits(char* end, Unsigned value, ios_base::fmtflags flags, bool decimal) {
    char* first = end;
    if (decimal) {
        do {
            *--first = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
    } else if ((flags & ios_base::basefield) == ios_base::oct) {
        do {
            *--first = static_cast<char>('0' + (value & 7));
            value >>= 3;
        } while (value != 0);
    } else {
        const char* const digits = (flags & ios_base::uppercase) ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            *--first = digits[value & 15];
            value >>= 4;
        } while (value != 0);
    }
    return first;
}

// What a decimal point of the C library may be: anything but the characters of a number.
bool is_number_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-';
}

}  // namespace

void LogStream::put_padded_text(const char* text, std::size_t length) {
    const std::size_t padding = static_cast<std::size_t>(state_->width) - length;
    if ((state_->flags & ios_base::adjustfield) == ios_base::left) {
        state_->text.append(text, length);
        state_->text.append(padding, state_->fill);
    } else {
        state_->text.append(padding, state_->fill);
        state_->text.append(text, length);
    }
}

void LogStream::put_c_string(const char* text) {
    if (text == nullptr) {
        state_->failed = true;  // the standard stream's badbit
        return;
    }
    put_text(text, std::strlen(text));
}

void LogStream::put_bool(bool value) {
    if ((state_->flags & ios_base::boolalpha) == 0) {
        put_integer(static_cast<long>(value));
        return;
    }
    if (value) {
        put_text("true", 4);
    } else {
        put_text("false", 5);
    }
}

void LogStream::put_number(const char* text, std::size_t length) {
    const std::streamsize width = state_->width;
    state_->width = 0;
    if (width <= 0 || static_cast<std::size_t>(width) <= length) {
        state_->text.append(text, length);
        return;
    }
    const std::size_t padding = static_cast<std::size_t>(width) - length;
    const ios_base::fmtflags adjust = state_->flags & ios_base::adjustfield;
    if (adjust == ios_base::left) {
        state_->text.append(text, length);
        state_->text.append(padding, state_->fill);
        return;
    }
    std::size_t prefix = 0;
    if (adjust == ios_base::internal) {
        if (text[0] == '-' || text[0] == '+') {
            prefix = 1;
        } else if (text[0] == '0' && length > 1 && (text[1] == 'x' || text[1] == 'X')) {
            prefix = 2;
        }
    }
    state_->text.append(text, prefix);
    state_->text.append(padding, state_->fill);
    state_->text.append(text + prefix, length - prefix);
}

namespace {

// num_put's integer conversion: sign for decimal (plus only for signed types with showpos),
// "0" or "0x"/"0X" for octal and hex with showbase unless the value is zero; negative values in
// octal and hex show the bits of the unsigned type of the same width.
template <typename Value>
std::size_t format_integer(char* end, Value value, ios_base::fmtflags flags, char*& first) {
    using Unsigned = std::make_unsigned_t<Value>;
    const ios_base::fmtflags base = flags & ios_base::basefield;
    const bool decimal = base != ios_base::oct && base != ios_base::hex;
    const Unsigned magnitude =
        (value > 0 || !decimal) ? static_cast<Unsigned>(value) : static_cast<Unsigned>(-static_cast<Unsigned>(value));
    first = integer_digits(end, magnitude, flags, decimal);
    if (decimal) {
        if (value < 0) {
            *--first = '-';
        } else if ((flags & ios_base::showpos) && std::is_signed_v<Value>) {
            *--first = '+';
        }
    } else if ((flags & ios_base::showbase) && value != 0) {
        if (base == ios_base::oct) {
            *--first = '0';
        } else {
            *--first = (flags & ios_base::uppercase) ? 'X' : 'x';
            *--first = '0';
        }
    }
    return static_cast<std::size_t>(end - first);
}

}  // namespace

#define VELMORA_LOG_STREAM_INTEGER(Type)                                                          \
    void LogStream::put_integer(Type value) {                                                     \
        char digits[5 * sizeof(Type) + 3];                                                        \
        char* first = nullptr;                                                                    \
        const std::size_t length = format_integer(std::end(digits), value, state_->flags, first); \
        put_number(first, length);                                                                \
    }
VELMORA_LOG_STREAM_INTEGER(long)
VELMORA_LOG_STREAM_INTEGER(unsigned long)
VELMORA_LOG_STREAM_INTEGER(long long)
VELMORA_LOG_STREAM_INTEGER(unsigned long long)
#undef VELMORA_LOG_STREAM_INTEGER

void LogStream::put_pointer(const void* pointer) {
    // Hex with showbase, lowercase, whatever the flags; the adjustment and fill still apply.
    const ios_base::fmtflags saved = state_->flags;
    state_->flags = (saved & ~(ios_base::basefield | ios_base::uppercase)) | ios_base::hex | ios_base::showbase;
    using Bits = std::conditional_t<sizeof(const void*) <= sizeof(unsigned long), unsigned long, unsigned long long>;
    char digits[5 * sizeof(Bits) + 3];
    char* first = nullptr;
    const std::size_t length = format_integer(std::end(digits), reinterpret_cast<Bits>(pointer), state_->flags, first);
    put_number(first, length);
    state_->flags = saved;
}

namespace {

// The printf format num_put builds: "%" [+] [#] [.*] [L] f|e|E|a|A|g|G.
void float_format(char* format, ios_base::fmtflags flags, bool long_double) {
    *format++ = '%';
    if (flags & ios_base::showpos) {
        *format++ = '+';
    }
    if (flags & ios_base::showpoint) {
        *format++ = '#';
    }
    const ios_base::fmtflags field = flags & ios_base::floatfield;
    if (field != (ios_base::fixed | ios_base::scientific)) {
        *format++ = '.';
        *format++ = '*';
    }
    if (long_double) {
        *format++ = 'L';
    }
    const bool upper = (flags & ios_base::uppercase) != 0;
    if (field == ios_base::fixed) {
        *format++ = 'f';
    } else if (field == ios_base::scientific) {
        *format++ = upper ? 'E' : 'e';
    } else if (field == (ios_base::fixed | ios_base::scientific)) {
        *format++ = upper ? 'A' : 'a';
    } else {
        *format++ = upper ? 'G' : 'g';
    }
    *format = '\0';
}

// snprintf with the precision when the format has one (all but hexfloat).
template <typename Floating>
int print_floating(char* out, std::size_t size, const char* format, bool with_precision, int precision,
                   Floating value) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    return with_precision ? std::snprintf(out, size, format, precision, value)
                          : std::snprintf(out, size, format, value);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace

namespace {

// The text of value as num_put makes it, in small or, when longer, in large; its length, or -1
// when the C library gives none (a precision it cannot honour).
template <typename Floating>
int floating_text(Floating value, ios_base::fmtflags flags, std::streamsize precision, char (&small)[64],
                  std::unique_ptr<char[]>& large, const char*& text) {
    char format[16];
    float_format(format, flags, std::is_same_v<Floating, long double>);
    const bool with_precision = (flags & ios_base::floatfield) != (ios_base::fixed | ios_base::scientific);
    // The standard library hands its precision to printf's int "*" (a negative one means 6).
    const int digits = static_cast<int>(precision < 0 ? 6 : precision);
    int length = print_floating(small, sizeof small, format, with_precision, digits, value);
    text = small;
    if (length >= static_cast<int>(sizeof small)) {
        const auto size = static_cast<std::size_t>(length) + 1;
        large.reset(new char[size]);
        length = print_floating(large.get(), size, format, with_precision, digits, value);
        text = large.get();
    }
    return length;
}

}  // namespace

template <typename Floating>
void LogStream::put_floating_value(Floating value) {
    char small[64];
    std::unique_ptr<char[]> large;
    const char* text = nullptr;
    const int length = floating_text(value, state_->flags, state_->precision, small, large, text);
    if (length < 0) {
        state_->failed = true;
        return;
    }
    put_floating_text(text, static_cast<std::size_t>(length));
}

void LogStream::put_floating(double value) { put_floating_value(value); }

void LogStream::put_floating(long double value) { put_floating_value(value); }

void LogStream::put_floating_text(const char* text, std::size_t length) {
    // The classic locale's decimal point, whatever the C library's locale printed: the one run
    // of characters that cannot be part of a number.
    const char* const end = text + length;
    const char* point = text;
    while (point != end && is_number_character(*point)) {
        ++point;
    }
    if (point == end || (*point == '.' && (point + 1 == end || is_number_character(point[1])))) {
        put_number(text, length);
        return;
    }
    const char* after = point;
    while (after != end && !is_number_character(*after)) {
        ++after;
    }
    std::string normal(text, point);
    normal += '.';
    normal.append(after, end);
    put_number(normal.data(), normal.size());
}

}  // namespace velmora::logging
