#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/LogFileStream.h"

namespace velmora::logging {

std::FILE* LogFileStream::open(const velmora::filesystem::path& file, bool append) noexcept {
    try {
        const std::string text = file.posix_string();
        // Only a regular file is a log; a link in the log's place is followed (the folder is the
        // user's own) and what it leads to is judged. O_NONBLOCK: a FIFO without a reader must not
        // stop the run in open() (it fails with ENXIO, or opens and is then refused below).
        // Close-on-exec: the programs the process starts (the restarted launcher among them) must
        // not inherit the open log file. The file is emptied only once it is known to be a regular
        // file.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
        const int fd = ::open(text.c_str(), flags, 0666);
        if (fd < 0) return nullptr;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            (!append && ::ftruncate(fd, 0) != 0)) {
            ::close(fd);
            return nullptr;
        }
        std::FILE* stream = ::fdopen(fd, append ? "a" : "w");
        if (stream == nullptr) ::close(fd);
        return stream;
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
