#pragma once

// Conversions between UTF-8 and UTF-16 code units, in the forms this code base uses.
// "Wide" text is UTF-16 code units held in std::wstring on every platform (wchar_t is 16-bit on
// Windows and 32-bit elsewhere, holding the same units), so portable code keeps the types of
// the Windows interface.
//
//   form          malformed input                                      used for
//   validating    throws utfcpp's exceptions (utf8::invalid_utf8,      paths handed to the
//                 utf8::not_enough_room, utf8::invalid_code_point,     system (path.h)
//                 utf8::invalid_utf16)
//   lenient       never throws; plain transcoding without validation   the updater's log
//                 (a lone surrogate is encoded as it is, the bytes of   lines and messages
//                 a sequence cut off by the end each become U+FFFD)
//   replacing     never throws; a lone surrogate becomes U+FFFD, as    text from Windows
//                 the system's own converter does                      shown to people
//   native bytes  none: any byte string survives the way there and     POSIX names and
//                 back (see native_bytes_to_wide)                      arguments

#include <string>
#include <string_view>

namespace velmora::filesystem {

// Validating.
std::wstring utf8_to_wide(std::string_view utf8);
std::string wide_to_utf8(std::wstring_view utf16);

// Lenient: each sequence is transcoded as it stands and nothing past the end is read. A
// surrogate pair becomes one four-byte sequence; a lone surrogate is encoded as if it were a
// character.
std::wstring utf8_to_wide_lenient(std::string_view utf8);
std::string wide_to_utf8_lenient(std::wstring_view utf16);

// Replacing: every unit that is not part of a surrogate pair and is a surrogate becomes U+FFFD.
std::string wide_to_utf8_replacing(std::wstring_view utf16);

// POSIX names and arguments are bytes, not necessarily UTF-8. native_bytes_to_wide decodes
// valid UTF-8 and keeps every other byte b as the lone unit 0xDC00 + b (0xDC80 to 0xDCFF),
// which wide_to_native_bytes turns back into b, so any byte string survives the way through
// wide text unchanged. wide_to_utf8_lenient shows such a unit as the encoded surrogate.
std::wstring native_bytes_to_wide(std::string_view bytes);
std::string wide_to_native_bytes(std::wstring_view utf16);

}  // namespace velmora::filesystem
