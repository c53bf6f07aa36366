/*
 * Converts between UTF-8 and wide strings that hold one UTF-16 unit per wchar_t, whatever its
 * width. The functions differ in how they treat malformed input: the first pair throws, the
 * lenient pair converts without validation, wide_to_utf8_replacing substitutes U+FFFD, and the
 * native-bytes pair carries invalid bytes through so that they can be restored. The last two
 * directions to UTF-8 share pairs_and, which joins surrogate pairs and hands over everything else.
 */
#include "velmora/filesystem/utf.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <utf8.h>

namespace velmora::filesystem {

// Uses utfcpp's checked conversion, which throws on invalid UTF-8. The byte count is enough to
// reserve, since no sequence yields more units than it has bytes.
std::wstring utf8_to_wide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

std::string wide_to_utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

// utfcpp's unchecked conversions, stepped one sequence at a time so that a sequence cut off by
// the end of the text is never read past: a lone lead surrogate at the end is encoded as it is,
// the bytes of a cut-off UTF-8 sequence each become U+FFFD.
std::string wide_to_utf8_lenient(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    auto inserter = std::back_inserter(out);
    for (std::size_t i = 0; i < wide.size();) {
        // A lead surrogate takes the next unit with it without a test that this is a trail
        // surrogate; pairs_and does make that test.
        const std::size_t length = utf8::internal::is_lead_surrogate(wide[i] & 0xffffu) && i + 1 < wide.size() ? 2 : 1;
        if (length == 2) {
            inserter = utf8::unchecked::utf16to8(wide.begin() + static_cast<std::ptrdiff_t>(i),
                                                 wide.begin() + static_cast<std::ptrdiff_t>(i + 2), inserter);
        } else {
            inserter = utf8::unchecked::append(static_cast<std::uint32_t>(wide[i] & 0xffffu), inserter);
        }
        i += length;
    }
    return out;
}

std::wstring utf8_to_wide_lenient(std::string_view utf8_text) {
    std::wstring out;
    out.reserve(utf8_text.size());
    for (auto it = utf8_text.begin(); it != utf8_text.end();) {
        // sequence_length gives 0 for a byte that cannot begin a sequence; the minimum of 1 keeps
        // the loop moving.
        const auto length = std::max<std::ptrdiff_t>(utf8::internal::sequence_length(it), 1);
        if (length > utf8_text.end() - it) {
            out.append(static_cast<std::size_t>(utf8_text.end() - it), static_cast<wchar_t>(0xfffd));
            break;
        }
        const auto end = it + length;
        std::u16string units;
        utf8::unchecked::utf8to16(it, end, std::back_inserter(units));
        for (char16_t unit : units) out.push_back(static_cast<wchar_t>(unit));
        it = end;
    }
    return out;
}

namespace {

// Surrogate pairs become their four-byte sequence; every other unit goes to `lone`.
template <class Lone>
std::string pairs_and(std::wstring_view wide, Lone lone) {
    std::string out;
    out.reserve(wide.size());
    auto inserter = std::back_inserter(out);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const std::uint32_t unit = static_cast<std::uint32_t>(wide[i]) & 0xffffu;
        // The 0 used past the end is no trail surrogate, so a final lead surrogate goes to lone.
        const std::uint32_t next = i + 1 < wide.size() ? static_cast<std::uint32_t>(wide[i + 1]) & 0xffffu : 0;
        if (utf8::internal::is_lead_surrogate(unit) && utf8::internal::is_trail_surrogate(next)) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The inserter only refers
            // to out, so its output and what lone appends stay in order.
            inserter = utf8::unchecked::append(0x10000u + ((unit - 0xd800u) << 10) + (next - 0xdc00u), inserter);
            ++i;
        } else {
            lone(unit, out);
        }
    }
    return out;
}

}  // namespace

std::string wide_to_utf8_replacing(std::wstring_view wide) {
    return pairs_and(wide, [](std::uint32_t unit, std::string& out) {
        utf8::unchecked::append(utf8::internal::is_surrogate(unit) ? 0xfffdu : unit, std::back_inserter(out));
    });
}

// Together with wide_to_native_bytes this restores any byte string exactly, valid UTF-8 or not.
std::wstring native_bytes_to_wide(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    for (auto it = bytes.begin(); it != bytes.end();) {
        std::uint32_t code_point = 0;
        // On success validate_next moves the iterator past the sequence; on failure it leaves it
        // in place, so the branch below must step over the byte itself. ASCII always validates, so
        // escaped bytes give units DC80 to DCFF.
        if (utf8::internal::validate_next(it, bytes.end(), code_point) != utf8::internal::UTF8_OK) {
            // Not UTF-8 here: one byte, kept in a unit no valid text decodes to.
            out.push_back(static_cast<wchar_t>(0xdc00u + static_cast<unsigned char>(*it)));
            ++it;
        } else if (code_point > 0xffffu) {
            // 0xd7c0 is 0xd800 less 0x10000 >> 10, which saves subtracting 0x10000 first: 0x1F600
            // gives D83D and DE00.
            out.push_back(static_cast<wchar_t>(0xd7c0u + (code_point >> 10)));
            out.push_back(static_cast<wchar_t>(0xdc00u + (code_point & 0x3ffu)));
        } else {
            out.push_back(static_cast<wchar_t>(code_point));
        }
    }
    return out;
}

std::string wide_to_native_bytes(std::wstring_view wide) {
    return pairs_and(wide, [](std::uint32_t unit, std::string& out) {
        // Undoes the escape, so DCFF becomes byte FF. Any other unpaired surrogate is encoded as
        // three bytes, for example D800 as ED A0 80.
        if (unit >= 0xdc80u && unit <= 0xdcffu) {
            out.push_back(static_cast<char>(unit - 0xdc00u));
        } else {
            utf8::unchecked::append(unit, std::back_inserter(out));
        }
    });
}

}  // namespace velmora::filesystem
