/*
 * Turns native, generic and POSIX path texts into one form, a root plus a list of names, and
 * writes that form back in each style. Each parser takes off the root by its own rules and leaves
 * the rest to split_into. The edits work on root and names alone, return new paths and do not look
 * at the disk. The root is stored bare: "C" for a drive, two backslashes for a UNC path, "/" for a
 * POSIX root.
 */
#include "velmora/filesystem/path.h"

namespace velmora::filesystem {
namespace {

// Leading, doubled and trailing separators yield no names, so "a//./b/" gives "a" and "b". ".." is
// kept as a name; lexically_normal resolves it.
template <typename IsSeparator>
void split_into(path& p, std::string_view text, IsSeparator is_separator) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_separator(text[i])) ++i;
        std::string_view name = text.substr(start, i - start);
        if (!name.empty() && name != ".") p.components.emplace_back(name);
    }
}

bool is_native_separator(char c) { return c == '\\' || c == '/'; }
bool is_slash(char c) { return c == '/'; }

// Appends the names joined by `separator` to `out`.
// (Short texts are stored with assign(count, char) throughout this file: gcc 12 at -O3 reports a
// false -Wrestrict overlap for assigning a one-character literal to a std::string.)
void append_joined(std::string& out, const std::vector<std::string>& names, char separator) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += separator;
        out += names[i];
    }
}

}  // namespace

// "C:\x" gives root "C" and name "x"; the colon is not stored, and native_string puts it back. In
// "\\srv\x" the server is simply the first name after the root.
path parse_native(std::string_view text) {
    path p;
    std::size_t start = 0;
    if (text.size() >= 2 && text[1] == ':') {
        p.root.assign(1, text[0]);
        start = 2;
    } else if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
        p.root.assign(2, '\\');
        start = 2;
    }
    split_into(p, text.substr(start), is_native_separator);
    return p;
}

path parse_wide(std::wstring_view text) { return parse_native(wide_to_utf8(text)); }

path parse_generic(std::string_view text) {
    path p;
    std::size_t start = 0;
    if (!text.empty() && text[0] == '/') {
        const std::size_t next = text.find('/', 1);
        // "/" alone or a doubled slash means the root is "/" itself. generic_string writes root
        // "/" with name "a" as "///a", which comes back here unchanged; "/C/a" takes the last
        // branch and gives root "C".
        if (next == 1 || text.size() == 1) {
            p.root.assign(1, '/');
            start = 1;
        } else if (next == std::string_view::npos) {
            p.root.assign(text.substr(1));
            start = text.size();
        } else {
            p.root.assign(text.substr(1, next - 1));
            start = next;
        }
    }
    split_into(p, text.substr(start), is_slash);
    return p;
}

path parse_posix(std::string_view text) {
    path p;
    if (!text.empty() && text[0] == '/') p.root.assign(1, '/');
    split_into(p, text, is_slash);
    return p;
}

std::string path::native_string() const {
    std::string out;
    if (root == "\\\\") {
        out = root;
        append_joined(out, components, '\\');
    } else if (!root.empty()) {
        out = root;
        out += ':';
        if (!components.empty()) {
            out += '\\';
            append_joined(out, components, '\\');
        }
    } else if (components.empty()) {
        out.assign(1, '.');
    } else {
        append_joined(out, components, '\\');
    }
    return out;
}

std::string path::generic_string() const {
    std::string out;
    if (!root.empty()) {
        out += '/';
        out += root;
        if (!components.empty()) out += '/';
    }
    append_joined(out, components, '/');
    return out;
}

std::string path::posix_string() const {
    // generic_string would put extra slashes around this root, so it is joined directly.
    if (root == "/") {
        std::string out = "/";
        append_joined(out, components, '/');
        return out;
    }
    if (root.empty() && components.empty()) return ".";
    return generic_string();
}

std::wstring path::native_wide() const { return utf8_to_wide(native_string()); }

path path::parent_path() const {
    // Without names the root is dropped as well: the parent of "C:\a" is "C:", but the parent of
    // "C:" is the empty path.
    if (components.empty()) return path{};
    path p{root, components};
    p.components.pop_back();
    return p;
}

path path::lexically_normal() const {
    path p{root, {}};
    for (const std::string& name : components) {
        if (name == ".") continue;
        // A ".." removes the name before it unless there is none or that is itself a kept "..":
        // "a/../../b" becomes "../b".
        if (name == ".." && !p.components.empty() && p.components.back() != "..") {
            p.components.pop_back();
            continue;
        }
        p.components.push_back(name);
    }
    // Nothing lies above a root. Any ".." still here stands at the front, so cutting the leading
    // ones removes them all: "/../a" becomes "/a".
    if (!p.root.empty()) {
        std::size_t leading = 0;
        while (leading < p.components.size() && p.components[leading] == "..") ++leading;
        p.components.erase(p.components.begin(), p.components.begin() + static_cast<std::ptrdiff_t>(leading));
    }
    return p;
}

// A rooted right side replaces the left one entirely. Otherwise the names are appended as they
// are, with ".." left unresolved.
path join(const path& left, const path& right) {
    if (!right.root.empty()) return right;
    path p = left;
    p.components.insert(p.components.end(), right.components.begin(), right.components.end());
    return p;
}

path join(const path& left, std::string_view text) { return join(left, parse_posix(text)); }

}  // namespace velmora::filesystem
