/*
 * Extracts the target path from the raw bytes of a Windows symlink or mount point.
 * reparse_target_text drives the steps: parse_reparse_data checks the bounds and copies out the
 * substitute name, then substitute_name_to_path strips its NT prefix. An empty optional means that
 * the bytes are cut short or the target has no supported form.
 */
#include "velmora/filesystem/reparse_target.h"

namespace velmora::filesystem {

namespace {

// Little-endian: bytes 34 12 give 0x1234. There is no range check here, so callers must make sure
// that at + 1 lies inside the span.
std::uint32_t read_u16(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8);
}

std::uint32_t read_u32(std::span<const unsigned char> bytes, std::size_t at) {
    return read_u16(bytes, at) | (read_u16(bytes, at + 2) << 16);
}

bool is_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t ascii_upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Appends a line of UTF-16 units; on platforms where wchar_t is wider they are still one unit
// per character, as they are held.
void describe(std::wstring* diagnostics, std::wstring_view prefix, std::wstring_view name) {
    if (diagnostics == nullptr) return;
    diagnostics->append(prefix);
    diagnostics->append(name);
    diagnostics->push_back(L'\n');
}

}  // namespace

std::optional<reparse_data> parse_reparse_data(std::span<const unsigned char> bytes) {
    constexpr std::size_t header_size = 16;  // tag, data length, reserved, four name fields
    if (bytes.size() < 4) return std::nullopt;
    reparse_data data;
    data.tag = read_u32(bytes, 0);
    // Other tags are not an error: they come back with the tag set and an empty name.
    if (data.tag != reparse_tag_symlink && data.tag != reparse_tag_mount_point) return data;
    if (bytes.size() < header_size) return std::nullopt;
    // A symlink has a four-byte flags field between the name fields and the path buffer; a mount
    // point has none.
    const std::size_t path_buffer = data.tag == reparse_tag_symlink ? 20 : 16;
    const std::size_t offset = read_u16(bytes, 8) & ~std::uint32_t{1};
    const std::size_t units = read_u16(bytes, 10) / 2;
    const std::size_t start = path_buffer + offset;
    // The order matters: once start is known to be within the span, the subtraction cannot wrap.
    // Dividing the remaining bytes by two keeps every two-byte read below inside them.
    if (start > bytes.size() || units > (bytes.size() - start) / 2) return std::nullopt;
    data.substitute_name.reserve(units);
    for (std::size_t i = 0; i < units; ++i)
        data.substitute_name.push_back(static_cast<wchar_t>(read_u16(bytes, start + 2 * i)));
    return data;
}

std::optional<std::wstring> substitute_name_to_path(std::wstring_view name, std::wstring* diagnostics) {
    const bool prefixed = name.starts_with(L"\\??\\") || name.starts_with(L"\\\\?\\");
    if (!prefixed) {
        // Relative targets such as "..\a" and plain drive paths pass unchanged, as does an empty
        // name.
        if (name.empty() || name.front() != L'\\') return std::wstring(name);
        describe(diagnostics, L"We do not understand this absolute NT path : ", name);
        return std::nullopt;
    }
    // Both prefixes are four characters long, so the drive test below needs indexes 4 and 5 to
    // exist.
    if (name.size() < 6) return std::nullopt;
    if (name.size() >= 8 && ascii_upper(name[4]) == L'U' && ascii_upper(name[5]) == L'N' &&
        ascii_upper(name[6]) == L'C' && name[7] == L'\\')
        return L"\\\\" + std::wstring(name.substr(8));
    if (is_ascii_letter(name[4]) && name[5] == L':') return std::wstring(name.substr(4));
    return std::nullopt;
}

std::optional<std::wstring> reparse_target_text(std::span<const unsigned char> bytes, std::wstring* diagnostics) {
    const auto data = parse_reparse_data(bytes);
    if (!data || (data->tag != reparse_tag_symlink && data->tag != reparse_tag_mount_point)) return std::nullopt;
    describe(diagnostics, data->tag == reparse_tag_symlink ? L"Symlink?: " : L"Mount point?: ", data->substitute_name);
    return substitute_name_to_path(data->substitute_name, diagnostics);
}

}  // namespace velmora::filesystem
