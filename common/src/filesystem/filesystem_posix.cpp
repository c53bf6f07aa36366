#include "velmora/filesystem/filesystem_posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "internal/space_query.h"
#include "internal/stdio_stream.h"

namespace velmora::filesystem {
namespace {

std::string system_text(const path& p) { return p.posix_string(); }

// The errno values that mean "nothing is there" (the counterparts of the absent-path codes of
// the Windows implementation): a missing name, or a prefix that is not a directory.
bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

bool is_transient(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// How this implementation's stream operations differ from the Windows one: a position beyond
// off_t is EOVERFLOW, a successful seek_file leaves the error code as it is, and a read starts
// from zero bytes and keeps them all when it fails.
constexpr stdio_stream::stream_rules stream_rules{
    .is_transient = is_transient,
    .seek_overflow_error = EOVERFLOW,
    .seek_clears_error = false,
    .read_zero_fills = true,
    .read_trims_on_error = false,
};

file_type type_of(mode_t mode) { return S_ISDIR(mode) ? file_type::directory : file_type::regular; }

// The status of the path through stat (`follow_links`) or lstat (a link is reported as one).
file_status status_of(const path& p, bool follow_links, std::error_code& ec) {
    const std::string text = system_text(p);
    struct stat st {};
    if ((follow_links ? ::stat(text.c_str(), &st) : ::lstat(text.c_str(), &st)) != 0) {
        const int error = errno;
        if (is_absent(error)) {
            clear_error(ec);
            return {file_type::not_found, unknown_permissions};
        }
        set_generic_error(ec, error);
        return {file_type::status_error, unknown_permissions};
    }
    clear_error(ec);
    if (!follow_links && S_ISLNK(st.st_mode)) return {file_type::symlink, unknown_permissions};
    return {type_of(st.st_mode), unknown_permissions};
}

// The answer of an operation made of one system call returning 0 on success: false with errno
// as the error, or true with the error cleared.
bool answer(int result, std::error_code& ec) {
    if (result != 0) {
        set_generic_error(ec, errno);
        return false;
    }
    clear_error(ec);
    return true;
}

// Reader of one directory through opendir/readdir.
class posix_directory final : public base_directory {
public:
    posix_directory(const path& p, std::error_code& ec) {
        dir_ = ::opendir(system_text(p).c_str());
        if (dir_ == nullptr) {
            set_generic_error(ec, errno);
            done_ = true;
            return;
        }
        clear_error(ec);
    }
    ~posix_directory() override {
        if (dir_ != nullptr) ::closedir(dir_);
    }

    bool next(std::error_code& ec, std::string& name) override {
        if (dir_ == nullptr) {
            set_generic_error(ec, EINVAL);
            name.clear();
            return false;
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry == nullptr) {
                const int error = errno;
                if (error == 0)
                    clear_error(ec);
                else
                    set_generic_error(ec, error);
                name.clear();
                done_ = true;
                return false;
            }
            const std::string_view found = entry->d_name;
            if (found == "." || found == "..") continue;
            name.assign(found);
            clear_error(ec);
            return true;
        }
    }

    bool done() const override { return done_; }

private:
    DIR* dir_ = nullptr;
    bool done_ = false;
};

// Creates the file for an "x" mode: O_EXCL with O_CREAT refuses any name that exists, a link
// included, and O_NOFOLLOW says so once more; the descriptor then becomes a stream.
file_handle open_exclusive(const std::string& text, const stdio_stream::exclusive_mode& mode, std::error_code& ec) {
    if (!mode.valid) {
        set_generic_error(ec, EINVAL);
        return {};
    }
    const int flags = (mode.update ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1;
    do fd = ::open(text.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_generic_error(ec, errno);
        return {};
    }
    std::FILE* stream = ::fdopen(fd, mode.stream_mode.c_str());
    if (stream == nullptr) {
        // The file was made by this call: it goes again rather than stay behind empty.
        const int error = errno;
        ::close(fd);
        ::unlink(text.c_str());
        set_generic_error(ec, error);
        return {};
    }
    clear_error(ec);
    return file_handle(stream);
}

// The preparation of a copy: the temporary file gets the source's permission bits (read, write
// and execute of owner, group and others), whatever the umask, so that an executable stays one.
// Set-user-ID, set-group-ID and sticky bits are not carried over to a file of the copier's.
bool keep_permissions(file_handle& source, file_handle& temporary, std::error_code& ec) {
    struct stat st {};
    if (::fstat(::fileno(source.get()), &st) != 0 || ::fchmod(::fileno(temporary.get()), st.st_mode & 0777) != 0) {
        set_generic_error(ec, errno);
        return false;
    }
    return true;
}

}  // namespace

posix_filesystem::~posix_filesystem() = default;

bool posix_filesystem::copy_file(const path& from, const path& to, copy_options, std::error_code& ec) {
    copy_plan plan;
    plan.before = keep_permissions;
    return copy_then_rename(from, to, plan, ec);
}

bool posix_filesystem::exists(const path& p, std::error_code& ec) {
    struct stat st {};
    if (::lstat(system_text(p).c_str(), &st) == 0) {
        clear_error(ec);
        return true;
    }
    const int error = errno;
    if (!is_absent(error)) set_generic_error(ec, error);
    return false;
}

file_status posix_filesystem::status(const path& p, std::error_code& ec) { return status_of(p, true, ec); }

file_status posix_filesystem::symlink_status(const path& p, std::error_code& ec) { return status_of(p, false, ec); }

size_type posix_filesystem::file_size(file_handle& file, std::error_code& ec) {
    return stdio_stream::file_size(file, ec);
}

size_type posix_filesystem::file_size(const path& p, std::error_code& ec) {
    struct stat st {};
    if (::stat(system_text(p).c_str(), &st) != 0) {
        set_generic_error(ec, errno);
        return invalid_size;
    }
    // A directory has no size of its own (the Windows implementation cannot open one either).
    if (S_ISDIR(st.st_mode)) {
        set_generic_error(ec, EISDIR);
        return invalid_size;
    }
    clear_error(ec);
    return static_cast<size_type>(st.st_size);
}

path posix_filesystem::read_symlink(const path& p, std::error_code& ec) {
    const std::string text = system_text(p);
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink(text.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            set_generic_error(ec, errno);
            return {};
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            clear_error(ec);
            return parse_posix(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool posix_filesystem::is_writable(const path& p, std::error_code& ec) {
    const file_status st = status(p, ec);
    if (ec) return false;

    if (st.type == file_type::directory) return stdio_stream::directory_is_writable(*this, p, ec);

    if (::access(system_text(p).c_str(), W_OK) == 0) return true;
    const int error = errno;
    set_generic_error(ec, error == EACCES ? EACCES : error == EINVAL ? EINVAL : EIO);
    return false;
}

std::unique_ptr<base_directory> posix_filesystem::open_directory(const path& p, std::error_code& ec) {
    return std::make_unique<posix_directory>(p, ec);
}

space_info posix_filesystem::space(const path& p, std::error_code& ec) {
    const std::optional<path> found = space_query_path(*this, p, ec);
    if (!found) return {};
    const path& q = *found;

    struct statvfs vfs {};
    if (::statvfs(system_text(q).c_str(), &vfs) != 0) {
        set_generic_error(ec, errno);
        return {};
    }
    clear_error(ec);
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return {true, static_cast<std::uint64_t>(vfs.f_blocks) * unit, static_cast<std::uint64_t>(vfs.f_bfree) * unit,
            static_cast<std::uint64_t>(vfs.f_bavail) * unit};
}

bool posix_filesystem::create_file_with_size(const path& p, std::uint64_t size, std::error_code& ec) {
    return stdio_stream::create_file_with_size(*this, p, size, ec, stream_rules);
}

path posix_filesystem::temp_directory_path(std::error_code& ec) {
    clear_error(ec);
    const char* text = std::getenv("TMPDIR");
    if (text == nullptr || *text == '\0') text = "/tmp";
    return parse_posix(text);
}

path posix_filesystem::current_path(std::error_code& ec) {
    std::vector<char> buffer(256);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            clear_error(ec);
            return parse_posix(buffer.data());
        }
        if (errno != ERANGE) {
            set_generic_error(ec, errno);
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool posix_filesystem::current_path(const path& p, std::error_code& ec) {
    return answer(::chdir(system_text(p).c_str()), ec);
}

path posix_filesystem::absolute(const path& p, std::error_code& ec) {
    // Like GetFullPathNameW: purely lexical, below the current directory for a relative path.
    if (p.has_root()) {
        clear_error(ec);
        return p.lexically_normal();
    }
    const path current = current_path(ec);
    if (ec) return {};
    return join(current, p).lexically_normal();
}

bool posix_filesystem::create_directory(const path& p, std::error_code& ec) {
    const std::string text = system_text(p);
    if (::mkdir(text.c_str(), 0777) != 0) {
        const int error = errno;
        // What is already there counts only when it is a directory (or a link to one): a file
        // or a dangling link under the name would leave the caller without its directory.
        struct stat st {};
        if (error != EEXIST || ::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            set_generic_error(ec, error);
            return false;
        }
    }
    clear_error(ec);
    return true;
}

bool posix_filesystem::remove_directory(const path& p, std::error_code& ec) {
    return answer(::rmdir(system_text(p).c_str()), ec);
}

bool posix_filesystem::rename(const path& from, const path& to, std::error_code& ec) {
    return answer(std::rename(system_text(from).c_str(), system_text(to).c_str()), ec);
}

file_time posix_filesystem::last_write_time(const path& p, std::error_code& ec) {
    struct stat st {};
    if (::stat(system_text(p).c_str(), &st) != 0) {
        set_generic_error(ec, errno);
        return file_time{};
    }
    clear_error(ec);
    // Whole microseconds in 100-nanosecond ticks, the resolution the Windows implementation
    // reports, so both give the same value for the same file.
    const std::int64_t ticks = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 +
                               static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1000) * 10;
    return file_time{file_time_duration{ticks}};
}

file_handle posix_filesystem::open_file(const path& p, std::string_view mode, std::error_code& ec) {
    const std::string text = system_text(p);
    if (const auto exclusive = stdio_stream::exclusive_creation(mode)) return open_exclusive(text, *exclusive, ec);
    const std::string mode_text(mode);
    int error = 0;
    std::FILE* stream =
        stdio_stream::open_retrying([&] { return std::fopen(text.c_str(), mode_text.c_str()); }, is_transient, error);
    if (stream == nullptr) {
        set_generic_error(ec, error);
        return {};
    }
    clear_error(ec);
    return file_handle(stream);
}

bool posix_filesystem::close_file(file_handle& file, std::error_code& ec) { return stdio_stream::close_file(file, ec); }

bool posix_filesystem::read_file(file_handle& file, std::string& buffer, std::size_t count, std::error_code& ec) {
    return stdio_stream::read_file(file, buffer, count, ec, stream_rules);
}

bool posix_filesystem::write_file(file_handle& file, const void* data, std::size_t count, std::error_code& ec) {
    return stdio_stream::write_file(file, data, count, ec, stream_rules);
}

bool posix_filesystem::seek_file(file_handle& file, std::uint64_t position, std::error_code& ec) {
    return stdio_stream::seek_file(file, position, ec, stream_rules);
}

bool posix_filesystem::remove_file(const path& p, std::error_code& ec) {
    return answer(::unlink(system_text(p).c_str()), ec);
}

}  // namespace velmora::filesystem
