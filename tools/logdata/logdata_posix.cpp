#include "LogData.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::logdata {

bool create_secret_file(const std::string& path, std::string_view content, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? "the file exists; refusing to overwrite it" : std::strerror(errno);
        return false;
    }
    // The mode is given at creation, so the key is never readable by others, whatever the umask.
    std::size_t written = 0;
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            written += static_cast<std::size_t>(n);
        }
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) {
        error = std::strerror(errno);
    }
    if (::close(fd) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(path.c_str());
    }
    return ok;
}

bool remove_secret_file(const std::string& path, std::string& error) {
    if (::unlink(path.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool secret_file_exposed(const std::string& path, std::string& who) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    const bool group = (info.st_mode & S_IRGRP) != 0;
    const bool others = (info.st_mode & S_IROTH) != 0;
    if (!group && !others) {
        return false;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    who = std::string(group && others ? "its group and others"
                      : group         ? "its group"
                                      : "others") +
          " (mode " + mode + ")";
    return true;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepare_standard_streams() {
    // A reader that went away is a write error that decrypt and keygen report (and after which
    // keygen removes its secret file), not a silent end of the process.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velmora::logdata
