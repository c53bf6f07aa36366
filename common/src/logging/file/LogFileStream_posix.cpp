#include <cstdio>
#include <cstring>
#include <string>

#include "internal/LogFileStream.h"

namespace velmora::logging {

std::FILE* LogFileStream::open(const velmora::filesystem::path& file, bool append) noexcept {
    try {
        const std::string text = file.posix_string();
        // Close-on-exec ("e"): the programs the process starts (the restarted launcher among
        // them) must not inherit the open log file.
        return std::fopen(text.c_str(), append ? "ae" : "we");
    } catch (...) {
        return nullptr;
    }
}

// The file has the bytes a Windows text-mode stream writes: every LF becomes CR LF.
bool LogFileStream::put(std::FILE* stream, std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        const std::string_view run = text.substr(0, feed);
        if (!run.empty() && std::fwrite(run.data(), 1, run.size(), stream) != run.size()) return false;
        if (feed == std::string_view::npos) break;
        if (std::fwrite("\r\n", 1, 2, stream) != 2) return false;
        text.remove_prefix(feed + 1);
    }
    return true;
}

}  // namespace velmora::logging
