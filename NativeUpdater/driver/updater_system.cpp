#include "driver/updater_system.h"

#include "velmora/filesystem/filesystem.h"
#include "velmora/filesystem/path.h"
#include "velmora/logging/Log.h"
#include "velmora/log_file/LogFile.h"

namespace velmora::updater {

void open_update_log(filesystem::base_filesystem& filesystem, bool append,
                     void (*empty_if_alone)(const filesystem::path& file, bool may_empty)) {
    const filesystem::path file = filesystem::join(logging::log_folder(), logging::log_file_name);
    std::error_code ignored;
    filesystem.create_directories(file.parent_path(), ignored);
    empty_if_alone(file, !append);
    // Always at the end: another updater may be writing to the same file.
    logging::open_log_file(filesystem, file, true);
}

std::wstring partial_copy_of(const std::wstring& target) { return target + L".partial"; }
std::string partial_copy_of(const std::string& target) { return target + ".partial"; }

std::string updater_lock_name(std::wstring_view full_path) {
    // FNV-1a over the UTF-16 units: stable across builds and platforms, and a name that holds
    // no path separator (a "\" in a Windows object name would name a namespace).
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t unit : full_path) {
        const auto value = static_cast<std::uint32_t>(unit) & 0xffffu;
        hash = (hash ^ (value & 0xffu)) * 1099511628211ull;
        hash = (hash ^ (value >> 8)) * 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string name = "VelmoraUpdater-";
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(digits[(hash >> shift) & 0xfu]);
    return name;
}

std::string time_text(const std::tm& local) {
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &local));
}

}  // namespace velmora::updater
