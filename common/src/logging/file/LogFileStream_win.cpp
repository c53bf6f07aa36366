#include <cstdio>
#include <share.h>
#include <string>

#include "internal/LogFileStream.h"

namespace velmora::logging {

// Text mode, so the runtime writes every LF as CR LF; no sharing restriction, so other
// processes may read and write the file while it is open.
std::FILE* LogFileStream::open(const velmora::filesystem::path& file, bool append) noexcept {
    try {
        const std::wstring text = file.native_wide();
        return _wfsopen(text.c_str(), append ? L"a" : L"w", _SH_DENYNO);
    } catch (...) {
        // Path text that is not valid UTF-8: no log file.
        return nullptr;
    }
}

bool LogFileStream::put(std::FILE* stream, std::string_view text) noexcept {
    return text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

}  // namespace velmora::logging
