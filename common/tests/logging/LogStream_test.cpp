// LogStream against std::ostringstream: the same insertions under the same format state must
// give the same bytes and leave the same state, for tables of values and flag settings and for
// generated cases.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <ios>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/logging/LogRecord.h"

namespace velmora::logging {
namespace {

using std::ios_base;

// The defaults are those of a newly made standard stream. Brace lists further down rely on the
// order flags, width, precision, fill.
struct Format {
    ios_base::fmtflags flags = ios_base::skipws | ios_base::dec;
    std::streamsize width = 0;
    std::streamsize precision = 6;
    char fill = ' ';
};

// std::dec is needed after the flags because std::hex stays in force: without it a width of 30
// would be reported as 1e.
std::string describe(const Format& format) {
    std::ostringstream text;
    text << "flags 0x" << std::hex << static_cast<unsigned long>(format.flags) << std::dec << " width " << format.width
         << " precision " << format.precision << " fill '" << format.fill << "'";
    return text.str();
}

// Puts both streams in the format state, then inserts value, a separator and value again (the
// second insertion shows whether the width was reset), and compares text and state.
template <typename T>
::testing::AssertionResult same_text(const Format& format, const T& value) {
    std::ostringstream expected;
    expected.flags(format.flags);
    expected.precision(format.precision);
    expected.fill(format.fill);
    expected.width(format.width);
    expected << value << '|' << value;

    // open() must come first, as a LogStream without a buffer takes no text and keeps its flags
    // unchanged.
    LogStream stream;
    stream.open();
    // setiosflags only adds flags, so everything is cleared first. Otherwise the default dec would
    // stay next to a requested hex, and that pair prints decimal. setw comes last, right before
    // the value that uses it up.
    stream << std::resetiosflags(~ios_base::fmtflags(0)) << std::setiosflags(format.flags)
           << std::setprecision(static_cast<int>(format.precision)) << std::setfill(format.fill)
           << std::setw(static_cast<int>(format.width)) << value << '|' << value;

    // Width 7 with fill '0' and decimal 42 must give "0000042|42": the first insertion uses up the
    // width, so the separator and the second value stand unpadded. Comparing the state as well
    // catches a difference that the text does not show, such as a changed flag.
    if (stream.view() != expected.view() || stream.good() != expected.good() || stream.flags() != expected.flags() ||
        stream.width() != expected.width() || stream.precision() != expected.precision() ||
        stream.fill() != expected.fill()) {
        return ::testing::AssertionFailure()
               << describe(format) << ": \"" << stream.view() << "\" (good " << stream.good() << ", width "
               << stream.width() << "), expected \"" << expected.view() << "\" (good " << expected.good() << ", width "
               << expected.width() << ")";
    }
    return ::testing::AssertionSuccess();
}

// Output is octal or hexadecimal only if exactly that one base flag is set, so the last two
// entries, no base flag and two at once, both print decimal.
const ios_base::fmtflags base_fields[] = {ios_base::dec, ios_base::hex, ios_base::oct, ios_base::fmtflags(0),
                                          ios_base::hex | ios_base::oct};
// With no adjust flag the fill goes in front, as with right. internal puts it between the sign or
// 0x and the digits.
const ios_base::fmtflags adjust_fields[] = {ios_base::fmtflags(0), ios_base::left, ios_base::right, ios_base::internal};
// No flag gives the general notation, and both flags together give hexadecimal floating point,
// where the precision is ignored.
const ios_base::fmtflags float_fields[] = {ios_base::fmtflags(0), ios_base::fixed, ios_base::scientific,
                                           ios_base::fixed | ios_base::scientific};

// Every combination of the flags that matter to integers, bool and pointers, in three widths.
std::vector<Format> integer_formats() {
    std::vector<Format> formats;
    for (const ios_base::fmtflags base : base_fields) {
        for (const ios_base::fmtflags adjust : adjust_fields) {
            // Each of the four bits switches one flag, so 0 to 15 covers all their combinations: 5
            // is showbase with uppercase, which turns 255 in hex into 0XFF.
            for (unsigned bits = 0; bits != 16; ++bits) {
                ios_base::fmtflags flags = base | adjust;
                if (bits & 1) flags |= ios_base::showbase;
                if (bits & 2) flags |= ios_base::showpos;
                if (bits & 4) flags |= ios_base::uppercase;
                if (bits & 8) flags |= ios_base::boolalpha;
                for (const std::streamsize width : {0, 3, 7, 30}) {
                    // Fill '0' makes the place of the padding matter to the digits: at width 7,
                    // -42 becomes "0000-42" with right and "-000042" with internal. The table ends
                    // up with 5 * 4 * 16 * 4 = 1280 formats.
                    formats.push_back({flags, width, 6, width == 7 ? '0' : '*'});
                }
            }
        }
    }
    return formats;
}

// Every combination of the flags that matter to floating-point values, in several precisions
// and widths.
std::vector<Format> floating_formats() {
    std::vector<Format> formats;
    for (const ios_base::fmtflags field : float_fields) {
        for (const ios_base::fmtflags adjust : adjust_fields) {
            for (unsigned bits = 0; bits != 8; ++bits) {
                ios_base::fmtflags flags = field | adjust;
                if (bits & 1) flags |= ios_base::showpoint;
                if (bits & 2) flags |= ios_base::showpos;
                if (bits & 4) flags |= ios_base::uppercase;
                for (const std::streamsize precision : {-1, 0, 3, 17, 40}) {
                    formats.push_back({flags, 0, precision, '#'});
                }
                // Width has two formats of its own instead of a further loop, which keeps the
                // table at 4 * 4 * 8 * 7 = 896. Fixed 1e21 overruns width 14 and must not be cut;
                // at precision 1 it takes 24 characters and is padded to 70.
                formats.push_back({flags, 14, 6, '#'});
                formats.push_back({flags, 70, 1, '#'});
            }
        }
    }
    return formats;
}

template <typename T>
void check_integers(const std::vector<Format>& formats) {
    using limits = std::numeric_limits<T>;
    std::vector<T> values = {T(0),
                             T(1),
                             T(7),
                             T(8),
                             T(10),
                             T(15),
                             T(16),
                             T(100),
                             limits::max(),
                             limits::min(),
                             T(limits::max() - 1),
                             T(limits::max() / 3)};
    // Unsigned types skip these, since T(-1) would just be the maximum again. For signed ones the
    // type's own size counts in octal and hex: -1 as a 16-bit short prints ffff, not ffffffff.
    if constexpr (limits::is_signed) {
        values.insert(values.end(), {T(-1), T(-8), T(-16), T(-100), T(limits::min() + 1)});
    }
    for (const Format& format : formats) {
        for (const T value : values) {
            // The plus promotes the value to at least int, so an 8-bit value shows as a number in
            // the failure message and not as a character.
            ASSERT_TRUE(same_text(format, value)) << +value;
        }
    }
}

TEST(LogStream, IntegersAreFormattedAsByTheStandardStream) {
    const std::vector<Format> formats = integer_formats();
    check_integers<short>(formats);
    check_integers<unsigned short>(formats);
    check_integers<int>(formats);
    check_integers<unsigned int>(formats);
    check_integers<long>(formats);
    check_integers<unsigned long>(formats);
    check_integers<long long>(formats);
    check_integers<unsigned long long>(formats);
    check_integers<std::int8_t>(formats);  // characters, as on the standard stream
    check_integers<std::uint8_t>(formats);
}

TEST(LogStream, BoolAndPointersAreFormattedAsByTheStandardStream) {
    int object = 0;
    const void* const pointers[] = {nullptr, &object, reinterpret_cast<const void*>(std::uintptr_t{0xabcdef}),
                                    reinterpret_cast<const void*>(~std::uintptr_t{0})};
    for (const Format& format : integer_formats()) {
        ASSERT_TRUE(same_text(format, true));
        ASSERT_TRUE(same_text(format, false));
        for (const void* pointer : pointers) {
            ASSERT_TRUE(same_text(format, pointer));
        }
        ASSERT_TRUE(same_text(format, &object));  // int*: a pointer, not a bool
        // The text for std::nullptr_t is left to the library, so it is checked against the
        // standard stream and not against a literal.
        ASSERT_TRUE(same_text(format, nullptr));
    }
}

template <typename T>
void check_floating(const std::vector<Format>& formats) {
    using limits = std::numeric_limits<T>;
    // The list has both zeros, whose sign must show, the ends of the type's range, a subnormal,
    // and infinities and NaNs, which print without digits. The L suffix keeps long double from
    // getting a value already rounded to double.
    const T values[] = {T(0),
                        -T(0),
                        T(1),
                        T(-1),
                        T(0.5),
                        T(1.5),
                        T(3.14159265358979323846L),
                        T(-2.5e-7L),
                        T(123456789.125L),
                        T(1e21L),
                        T(1e-5L),
                        T(100),
                        T(0.1L),
                        limits::max(),
                        limits::lowest(),
                        limits::min(),
                        limits::denorm_min(),
                        limits::epsilon(),
                        limits::infinity(),
                        -limits::infinity(),
                        limits::quiet_NaN(),
                        -limits::quiet_NaN()};
    for (const Format& format : formats) {
        // The whole field is compared because hexfloat also contains the fixed bit; its texts are
        // short and need no skipping.
        const bool fixed = (format.flags & ios_base::floatfield) == ios_base::fixed;
        for (const T value : values) {
            // Large values have hundreds of digits in fixed notation (the largest long double
            // 4,933: milliseconds each); they are checked in a few of the formats.
            if (fixed && std::isfinite(value) && std::fabs(value) > T(1e30L) &&
                (format.precision != 0 || (format.flags & ios_base::adjustfield) != 0)) {
                // What remains for such values is precision 0 with no adjust flag, where the
                // largest double prints 309 digits. Infinity is not skipped, as isfinite is false
                // for it.
                continue;
            }
            ASSERT_TRUE(same_text(format, value)) << static_cast<double>(value);
        }
    }
}

// A standard stream widens float to double before formatting, so 0.1f at precision 17 in general
// notation must read 0.10000000149011612.
TEST(LogStream, FloatingPointIsFormattedAsByTheStandardStream) {
    const std::vector<Format> formats = floating_formats();
    check_floating<float>(formats);
    check_floating<double>(formats);
    check_floating<long double>(formats);
}

TEST(LogStream, TextIsPaddedAsByTheStandardStream) {
    const std::string text = "text";
    const char array[] = "array";
    char buffer[8] = "buffer";
    const unsigned char unsigned_text[] = "unsigned";
    for (const ios_base::fmtflags adjust : adjust_fields) {
        for (const std::streamsize width : {-1, 0, 1, 4, 5, 12}) {
            // showpos and showbase are set though they mean nothing for text: no sign or prefix
            // may appear. internal finds no sign to split at, so it pads in front like right.
            const Format format{ios_base::dec | adjust | ios_base::showpos | ios_base::showbase, width, 6, '.'};
            ASSERT_TRUE(same_text(format, "literal"));
            ASSERT_TRUE(same_text(format, ""));
            ASSERT_TRUE(same_text(format, text));
            ASSERT_TRUE(same_text(format, std::string_view("view")));
            ASSERT_TRUE(same_text(format, array));
            ASSERT_TRUE(same_text(format, buffer));
            ASSERT_TRUE(same_text(format, static_cast<char*>(buffer)));
            ASSERT_TRUE(same_text(format, unsigned_text));
            ASSERT_TRUE(same_text(format, 'c'));
            // A NUL is one character to insert, unlike the empty text: width 4 gives three fill
            // characters and the NUL.
            ASSERT_TRUE(same_text(format, '\0'));
            ASSERT_TRUE(same_text(format, static_cast<signed char>('s')));
            ASSERT_TRUE(same_text(format, static_cast<unsigned char>(0xe9)));
        }
    }
}

// Random values under random format states, every flag included (also those that do not apply
// to the type), from a fixed seed.
TEST(LogStream, GeneratedCasesMatchTheStandardStream) {
    std::mt19937_64 random(20201229);
    // Each format takes four draws in this order, and each round one more for its values. Adding
    // or moving a draw changes the cases that follow.
    const auto random_format = [&] {
        Format format;
        format.flags = ios_base::fmtflags(random() & static_cast<std::uint64_t>(0xffff));
        const std::streamsize widths[] = {0, 0, 1, 5, 20, -3};
        format.width = widths[random() % 6];
        const std::streamsize precisions[] = {6, 0, 2, 9, 21, -2, 100};
        format.precision = precisions[random() % 7];
        format.fill = static_cast<char>(' ' + random() % 94);
        return format;
    };
    for (int i = 0; i != 4000; ++i) {
        const Format format = random_format();
        const std::uint64_t bits = random();
        double floating = 0;
        // Copying the bits makes any double possible, NaN, infinity and subnormals included,
        // without reading an integer through a double pointer.
        std::memcpy(&floating, &bits, sizeof floating);
        ASSERT_TRUE(same_text(format, floating));
        // At most 2^63 / 1024 = 2^53 in size, so these values stay short in fixed notation, where
        // the raw bits above can give hundreds of digits.
        ASSERT_TRUE(same_text(format, static_cast<double>(static_cast<std::int64_t>(bits)) / 1024.0));
        ASSERT_TRUE(same_text(format, static_cast<float>(static_cast<std::int32_t>(bits)) / 3.0f));
        ASSERT_TRUE(same_text(format, static_cast<long double>(floating) * 3));
        ASSERT_TRUE(same_text(format, static_cast<std::int64_t>(bits)));
        // The shift, 0 to 63, spreads the values over all lengths; a shift of 60 leaves 0 to 15.
        // Unshifted, nearly all would have 19 or 20 digits.
        ASSERT_TRUE(same_text(format, static_cast<std::uint64_t>(bits >> (bits % 64))));
        ASSERT_TRUE(same_text(format, static_cast<int>(bits)));
        ASSERT_TRUE(same_text(format, static_cast<short>(bits)));
        ASSERT_TRUE(same_text(format, static_cast<long>(bits)));
        ASSERT_TRUE(same_text(format, (bits & 1) != 0));
        ASSERT_TRUE(same_text(format, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(bits))));
    }
}

// The same manipulators applied to both streams, then a few values.
TEST(LogStream, ManipulatorsAsOnTheStandardStream) {
    using Manipulator = ios_base& (*)(ios_base&);
    // Those that choose from a group replace the earlier choice: std::hex followed by std::dec
    // leaves dec alone, unlike setiosflags, which would leave both.
    const Manipulator manipulators[] = {
        std::boolalpha, std::noboolalpha, std::showbase, std::noshowbase, std::showpoint, std::noshowpoint,
        std::showpos,   std::noshowpos,   std::skipws,   std::noskipws,   std::uppercase, std::nouppercase,
        std::unitbuf,   std::nounitbuf,   std::internal, std::left,       std::right,     std::dec,
        std::hex,       std::oct,         std::fixed,    std::scientific, std::hexfloat,  std::defaultfloat,
    };
    std::mt19937 random(7);
    for (int round = 0; round != 3000; ++round) {
        std::ostringstream expected;
        LogStream stream;
        stream.open();
        for (int i = 0; i != 4; ++i) {
            const Manipulator manipulator = manipulators[random() % std::size(manipulators)];
            expected << manipulator;
            stream << manipulator;
        }
        const int width = static_cast<int>(random() % 12);
        // setbase accepts 8, 10 and 16; any other value clears the base flags and gives decimal.
        // So 13 cancels a std::hex from the loop above.
        const int base = static_cast<int>(random() % 20);
        expected << std::setbase(base) << std::setw(width) << -42 << ' ' << std::setw(width) << 255u << ' '
                 << std::setprecision(3) << std::setw(width) << 2.5 << ' ' << std::setw(width) << true << ' '
                 << std::setfill('~') << std::setw(width) << -0.0 << std::endl
                 << std::ends << std::flush << "end";
        // The width is set anew before each value since an insertion uses it up, while precision
        // and fill stay. std::endl adds a newline and std::ends a NUL, but std::flush adds no
        // text.
        stream << std::setbase(base) << std::setw(width) << -42 << ' ' << std::setw(width) << 255u << ' '
               << std::setprecision(3) << std::setw(width) << 2.5 << ' ' << std::setw(width) << true << ' '
               << std::setfill('~') << std::setw(width) << -0.0 << std::endl
               << std::ends << std::flush << "end";
        ASSERT_EQ(stream.view(), expected.view()) << round;
        ASSERT_EQ(stream.flags(), expected.flags()) << round;
    }
}

// A failed insertion stops the later ones, so the text ends at "before " on both streams and
// neither " after" nor 1 appears.
TEST(LogStream, NullTextFailsTheStream) {
    std::ostringstream expected;
    LogStream stream;
    stream.open();
    const char* const null_text = nullptr;
    expected << "before " << null_text << " after" << 1;
    stream << "before " << null_text << " after" << 1;
    EXPECT_EQ(stream.view(), expected.view());
    EXPECT_FALSE(expected.good());
    EXPECT_FALSE(stream.good());
    EXPECT_TRUE(stream.has_buffer());

    // A fresh buffer is good again.
    stream.release();
    stream.open();
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(stream.view(), "");
}

// Types with only a stream operator go through a standard stream, which takes the format state
// and gives back the text and what the operator changed.
struct Celsius {
    double degrees;
};
std::ostream& operator<<(std::ostream& out, const Celsius& value) {
    // Uses the width given to it, and leaves a flag behind.
    return out << std::fixed << value.degrees << " C";
}

struct Refusing {};
std::ostream& operator<<(std::ostream& out, const Refusing&) {
    out.setstate(ios_base::failbit);
    return out;
}

enum class Colour { red = 3 };
std::ostream& operator<<(std::ostream& out, Colour) { return out << "red"; }
enum Plain { plain_five = 5 };

// Has the signature of std::hex and its like, so it is applied as a manipulator. setf without a
// mask adds flags and clears none.
std::ios_base& tabular(std::ios_base& stream) {
    stream.setf(ios_base::left | ios_base::uppercase);
    return stream;
}

void callback() {}
void (*volatile callback_slot)() = &callback;  // read at run time: no warning about a constant address

TEST(LogStream, OtherTypesGoThroughAStandardStream) {
    void (*const function)() = callback_slot;  // a bool on the standard stream
    std::ostringstream expected;
    LogStream stream;
    stream.open();
    // Celsius must give "...21.500000 C": the width of 12 goes to the number alone. Its std::fixed
    // has to carry over, so that the following 2.5 reads 2.500000. Further on, hex and tabular
    // turn 171 at width 6 into "AB....".
    expected << std::setfill('.') << std::setw(12) << Celsius{21.5} << '|' << 2.5 << '|' << std::quoted("a \"b\"")
             << '|' << Colour::red << '|' << plain_five << '|' << std::hex << plain_five << tabular << std::setw(6)
             << 171 << '|' << function << '|';
    stream << std::setfill('.') << std::setw(12) << Celsius{21.5} << '|' << 2.5 << '|' << std::quoted("a \"b\"") << '|'
           << Colour::red << '|' << plain_five << '|' << std::hex << plain_five << tabular << std::setw(6) << 171 << '|'
           << function << '|';
    EXPECT_EQ(stream.view(), expected.view());
    EXPECT_EQ(stream.flags(), expected.flags());
    EXPECT_TRUE(stream.good());

    // The operator fails on the standard stream in between, and that failure has to be passed on
    // to the LogStream.
    stream << "kept" << Refusing{} << "dropped";
    EXPECT_FALSE(stream.good());
}

// Without open() even a manipulator has no effect: std::hex, and the std::fixed inside the Celsius
// operator, leave the flags at their defaults.
TEST(LogStream, WithoutABufferItTakesNothing) {
    LogStream stream;
    stream << "text" << 42 << std::hex << 1.5 << std::endl << Celsius{1};
    EXPECT_FALSE(stream.good());
    EXPECT_FALSE(stream.has_buffer());
    EXPECT_EQ(stream.view(), "");
    EXPECT_EQ(stream.flags(), ios_base::skipws | ios_base::dec);
}

}  // namespace
}  // namespace velmora::logging
