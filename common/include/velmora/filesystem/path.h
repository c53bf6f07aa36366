#pragma once

// `path`: a file or directory name kept as a root and a list of UTF-8 component names,
// independent of the separator the text used.
//
//   root     ""    relative path             "a\b"            => {"", [a, b]}
//            "D"   drive (letter, no colon)  "D:\Users\x\"    => {"D", [Users, x]}
//            "\\"  network or device path    "\\srv\share\d"  => {"\\", [srv, share, d]}
//            "/"   root in the slash style   parse_posix("/usr/lib") => {"/", [usr, lib]}
//
// The parsers never store an empty name or "."; ".." is kept as it comes.
//
// Text conversions between UTF-16 and UTF-8 here are the validating ones of velmora/filesystem/utf.h:
// malformed input throws utfcpp's exceptions.

#include <string>
#include <string_view>
#include <vector>

#include "velmora/filesystem/utf.h"

namespace velmora::filesystem {

struct path {
    std::string root;
    std::vector<std::string> components;

    bool empty() const { return root.empty() && components.empty(); }
    bool has_root() const { return !root.empty(); }

    // Windows form: D:\a\b, D:, \\srv\share, a\b; "." for a relative path without names.
    std::string native_string() const;
    // Generic form: /D/a/b, /D, a/b; "" for the empty path.
    std::string generic_string() const;
    // Text for POSIX system calls: /a/b for the "/" root, a/b (or ".") for a relative path;
    // any other root falls back to the generic form.
    std::string posix_string() const;
    // native_string() as UTF-16, the form handed to every Windows system call. Throws on
    // malformed UTF-8.
    std::wstring native_wide() const;

    // Same root without the last name; a path without names gives the empty path.
    path parent_path() const;
    // Collapses "name/.." pairs (chains too) and drops "."; leading ".." stay on a relative
    // path and go on a rooted one: a/b/../../c => c, ../a => ../a, D:\..\a => D:\a.
    path lexically_normal() const;

    friend bool operator==(const path&, const path&) = default;
};

// "D:\x", "D:x", "\\srv\x" and relative text, split at "\" and "/".
path parse_native(std::string_view utf8);
// parse_native of UTF-16 text (validating; throws utf8::invalid_utf16).
path parse_wide(std::wstring_view utf16);
// "/root/a/b" (the first name after the leading slash is the root; "//x" and "/" give the
// lone "/" root) or relative text, split at "/" only.
path parse_generic(std::string_view utf8);
// "/a/b" (root "/") or relative text, split at "/" only; a backslash stays inside a name.
path parse_posix(std::string_view utf8);

// The right path when it has a root, else the left path with the right names appended.
path join(const path& left, const path& right);
// join(left, parse_posix(text)): join(D:\a, "b\c") => D:\a with one more name "b\c".
path join(const path& left, std::string_view text);

}  // namespace velmora::filesystem
