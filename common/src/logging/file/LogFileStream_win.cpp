#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>

#include <windows.h>

#include "internal/LogFileStream.h"

namespace velmora::logging {

// Only a regular file on a disk is a log: a link in the log's place is followed (the folder is the
// user's own), and the handle is refused when what it leads to is a folder or not a disk file (a
// pipe, a device); the file is emptied only after that. No sharing restriction, so other
// processes may read and write the file while it is open. Text mode, so the runtime writes
// every LF as CR LF. Appending, the handle may only append (FILE_APPEND_DATA without
// FILE_WRITE_DATA): the system then puts every write at the end in one step, so processes
// appending at once (updaters of two launchers) never write over each other's lines.
std::FILE* LogFileStream::open(const velmora::filesystem::path& file, bool append) noexcept {
    try {
        const std::wstring text = file.native_wide();
        const DWORD access = append ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE : GENERIC_WRITE;
        HANDLE handle = CreateFileW(text.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                             (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
        if (!regular || (!append && !SetEndOfFile(handle))) {
            CloseHandle(handle);
            return nullptr;
        }
        const int fd =
            _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_TEXT | (append ? _O_APPEND : 0));
        if (fd < 0) {
            CloseHandle(handle);
            return nullptr;
        }
        std::FILE* stream = _fdopen(fd, append ? "a" : "w");
        if (stream == nullptr) _close(fd);
        return stream;
    } catch (...) {
        // Path text that is not valid UTF-8: no log file.
        return nullptr;
    }
}

bool LogFileStream::put(std::FILE* stream, std::string_view text) noexcept {
    return text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

}  // namespace velmora::logging
