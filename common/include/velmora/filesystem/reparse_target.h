#pragma once

// Reading the target of a Windows reparse point (symbolic link or mount point).
//
// These are pure functions on the bytes the system returns for FSCTL_GET_REPARSE_POINT, kept
// apart from the system calls so that their rules run on every platform. Wide text is UTF-16
// code units in std::wstring, as everywhere in the filesystem layer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::filesystem {

inline constexpr std::uint32_t reparse_tag_symlink = 0xA000000C;      // IO_REPARSE_TAG_SYMLINK
inline constexpr std::uint32_t reparse_tag_mount_point = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT

// The size of the buffer the reparse data is read into.
inline constexpr std::size_t reparse_buffer_size = 16384;

struct reparse_data {
    std::uint32_t tag = 0;
    // The substitute name (not the print name); only filled for symbolic links and mount
    // points.
    std::wstring substitute_name;
};

// Reads a reparse data buffer:
//   tag (32 bits), data length (16), reserved (16), substitute-name offset and length (16 each,
//   in bytes), print-name offset and length (16 each), for a symbolic link a 32-bit flags
//   field, then the path buffer (from byte 20 for a symbolic link, byte 16 for a mount point).
// Name offsets count from the start of the path buffer; the offset is rounded down to an even
// byte and the length halved to UTF-16 units. Empty when the bytes are too few for the header
// or the substitute name lies outside them.
std::optional<reparse_data> parse_reparse_data(std::span<const unsigned char> bytes);

// Turns the substitute name of a link or mount point into Windows path text:
//   \??\UNC\srv\share (or \\?\unc\...) => \\srv\share
//   \??\D:\dir        (or \\?\D:\dir)  => D:\dir
//   dir\x, or empty                    => unchanged (a relative target)
// Refused (empty result): other absolute NT paths (these are also appended to `diagnostics`,
// when given, as "We do not understand this absolute NT path : " + name + line feed), prefixed
// names shorter than 6 units, and prefixed names that are neither UNC nor a drive (volume
// names such as \??\Volume{...}\).
std::optional<std::wstring> substitute_name_to_path(std::wstring_view name, std::wstring* diagnostics);

// What read_symlink makes of the reparse data it read: the Windows path text of the target of a
// symbolic link or mount point. The substitute name is first appended to `diagnostics`, when
// given, as "Symlink?: " or "Mount point?: " + name + line feed. Empty for another kind of
// reparse point, data that cannot be read, and a refused name (see substitute_name_to_path).
std::optional<std::wstring> reparse_target_text(std::span<const unsigned char> bytes, std::wstring* diagnostics);

}  // namespace velmora::filesystem
