/*
 * Implements the filesystem operations on Windows by turning UTF-8 path text into UTF-16, calling
 * the wide Windows or runtime function, and translating the outcome into a return value plus an
 * error code. Errors come in two families: Windows codes go in through set_system_error, while
 * errno-style numbers from streams, bad modes and unconvertible text go in through
 * set_generic_error. Open files are runtime streams, so work on an open file is handed to
 * stdio_stream together with the local stream_rules. Path queries use short-lived handles instead,
 * closed by scoped_handle on every exit.
 */
#include "velmora/filesystem/filesystem_win.h"

#include <windows.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include <utf8.h>

#include "velmora/filesystem/growing_text_win.h"
#include "velmora/filesystem/reparse_target.h"
#include "internal/space_query.h"
#include "internal/stdio_stream.h"

namespace velmora::filesystem {

namespace {

constexpr int invalid_argument = 22;   // EINVAL, for text that cannot be converted
constexpr int io_error = 5;            // EIO
constexpr int permission_denied = 13;  // EACCES
constexpr int name_too_long = 38;      // ENAMETOOLONG as the runtime numbers it
// Counts the terminating zero, so the longest classic path has 259 characters and a text of 260 is
// already too long.
constexpr std::size_t classic_max_path = 260;

// Sharing everything lets these brief metadata opens succeed beside other programs' handles, and
// does not stop others from writing, renaming or deleting meanwhile.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Call this straight after the failed Windows call: any other Windows call in between may replace
// the thread's last error.
void set_last_error(std::error_code& ec) { set_system_error(ec, static_cast<int>(GetLastError())); }

// The answer of an operation made of one Windows call returning nonzero on success: false with
// the last error, or true with the error cleared.
bool answer(BOOL result, std::error_code& ec) {
    if (!result) {
        set_last_error(ec);
        return false;
    }
    clear_error(ec);
    return true;
}

// Runs an operation body; path text that cannot be converted between UTF-8 and UTF-16 ends the
// operation with error 22 (generic) and the failure value instead of an exception.
template <class Result, class Body>
Result guarded(std::error_code& ec, Result failure, Body&& body) {
    // Only conversion exceptions are turned into an error; others, such as a failed allocation,
    // still reach the caller. The body sets the error code itself on its ordinary exits.
    try {
        return body();
    } catch (const utf8::exception&) {
        set_generic_error(ec, invalid_argument);
        return failure;
    }
}

// Windows error codes that status and symlink_status take as "nothing is there".
bool is_absent_code(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return true;
    default:
        return false;
    }
}

// Runtime error numbers after which a stream call is simply tried again (EINTR, EAGAIN and the
// runtime's EWOULDBLOCK).
bool is_retry_errno(int value) { return value == 4 || value == 11 || value == 140; }

// How this implementation's stream operations differ from the POSIX one: a position beyond
// 64 bits is error 22, a successful seek_file clears the error code, and a read only resizes
// the buffer and keeps just the bytes read when it fails.
constexpr stdio_stream::stream_rules stream_rules{
    .is_transient = is_retry_errno,
    .seek_overflow_error = invalid_argument,
    .seek_clears_error = true,
    .read_zero_fills = false,
    .read_trims_on_error = true,
};

// Permissions are reported as unknown for every status built here, so callers can rely on the type
// alone.
file_status make_status(file_type type) { return {type, unknown_permissions}; }

// The status for a failed GetFileAttributesW or CreateFileW.
file_status failed_status(DWORD code, std::error_code& ec) {
    // Absence is an answer, not a failure: code 2 (file not found) gives not_found with the error
    // cleared, while code 5 (access denied) gives status_error with 5 in the error code.
    if (is_absent_code(code)) {
        clear_error(ec);
        return make_status(file_type::not_found);
    }
    set_system_error(ec, static_cast<int>(code));
    return make_status(file_type::status_error);
}

file_type type_by_attributes(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? file_type::directory : file_type::regular;
}

// Closes a handle when the scope ends.
class scoped_handle {
public:
    // Takes ownership of the handle. Copying is deleted because two owners would close the same
    // handle twice.
    explicit scoped_handle(HANDLE handle) : handle_(handle) {}
    scoped_handle(const scoped_handle&) = delete;
    scoped_handle& operator=(const scoped_handle&) = delete;
    ~scoped_handle() {
        if (valid()) CloseHandle(handle_);
    }
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null, so that is the value
    // tested before use and before closing.
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// The path itself (not what it points to), opened to read its reparse data.
HANDLE open_for_reparse_data(const std::wstring& native) {
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open directories, which junctions and directory
    // links are; FILE_FLAG_OPEN_REPARSE_POINT stops the open at the link. Reading extended
    // attributes is the only specific right requested, so no access to the file's contents is
    // needed.
    return CreateFileW(native.c_str(), FILE_READ_EA, share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// FSCTL_GET_REPARSE_POINT into `buffer` (reparse_buffer_size bytes); the bytes returned.
bool get_reparse_data(HANDLE handle, std::vector<unsigned char>& buffer, DWORD& returned) {
    // Sized before the call because the device call writes straight into the vector's memory. Only
    // the first `returned` bytes are meaningful afterwards; callers must cut the buffer to that
    // length.
    buffer.assign(reparse_buffer_size, 0);
    returned = 0;
    return DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &returned, nullptr) != 0;
}

// Whether the path is a symbolic link or mount point; false also when its data cannot be read.
bool is_link_reparse_point(const std::wstring& native) {
    scoped_handle handle(open_for_reparse_data(native));
    if (!handle.valid()) return false;
    std::vector<unsigned char> buffer;
    DWORD returned = 0;
    if (!get_reparse_data(handle.get(), buffer, returned)) return false;
    auto data = parse_reparse_data(std::span<const unsigned char>(buffer.data(), returned));
    // Other programs and drivers use reparse points too, with their own tags. These are not links,
    // and symlink_status reports them as unknown.
    return data && (data->tag == reparse_tag_symlink || data->tag == reparse_tag_mount_point);
}

// Converts a count of 100-nanosecond ticks since 1601 to one since 1970. It passes through whole
// microseconds, so the last tick digit is dropped: a time 15 ticks after the start of 1970 gives
// 10. Times before 1970 come out negative, which is why the subtraction is done on signed values.
std::int64_t file_time_to_unix_ticks(const FILETIME& time) {
    const std::uint64_t ticks_since_1601 = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    constexpr std::int64_t microseconds_1601_to_1970 = 11644473600LL * 1000000LL;
    const auto microseconds = static_cast<std::int64_t>(ticks_since_1601 / 10);
    return (microseconds - microseconds_1601_to_1970) * 10;
}

// Creates the file for an "x" mode, which the runtime's own stream opening does not know:
// CREATE_NEW refuses any name that exists, and FILE_FLAG_OPEN_REPARSE_POINT keeps a link from
// being followed; the handle then becomes a runtime descriptor and a stream.
file_handle open_exclusive(const std::wstring& native, const stdio_stream::exclusive_mode& mode, std::error_code& ec) {
    if (!mode.valid) {
        set_generic_error(ec, invalid_argument);
        return {};
    }
    // Converted before the file is created: should the conversion throw, there is no new file or
    // open handle to clean up.
    const std::wstring stream_mode = utf8_to_wide(mode.stream_mode);
    // For "w+bx" update and binary are set, giving read and write access here, _O_RDWR with
    // _O_BINARY for the descriptor, and "w+b" for the stream. Handle, descriptor and stream must
    // agree on this.
    const DWORD access = GENERIC_WRITE | (mode.update ? GENERIC_READ : 0);
    HANDLE handle = CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_last_error(ec);
        return {};
    }
    const int flags = (mode.update ? _O_RDWR : _O_WRONLY) | (mode.binary ? _O_BINARY : _O_TEXT);
    // On success the descriptor owns the handle, and once _wfdopen succeeds the stream owns the
    // descriptor. Ownership therefore decides which close is right on failure.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    std::FILE* stream = fd < 0 ? nullptr : _wfdopen(fd, stream_mode.c_str());
    if (stream == nullptr) {
        // The file was made by this call: it goes again rather than stay behind empty.
        const int error = errno;
        // Without a descriptor the handle is still ours; with one, _close also closes the handle,
        // and a CloseHandle on top would be a second close. The errno value was saved first
        // because these calls may change it.
        if (fd < 0)
            CloseHandle(handle);
        else
            _close(fd);
        // Has to come after the close: the handle was opened without FILE_SHARE_DELETE, so
        // deleting while it is open would fail.
        DeleteFileW(native.c_str());
        set_generic_error(ec, error != 0 ? error : io_error);
        return {};
    }
    clear_error(ec);
    return file_handle(stream);
}

}  // namespace

bool windows_filesystem::exists(const path& p, std::error_code& ec) {
    return guarded(ec, false, [&] {
        // Asks about the name itself, without following a link, so a dangling link exists here
        // although status reports it as not found.
        if (GetFileAttributesW(p.native_wide().c_str()) != INVALID_FILE_ATTRIBUTES) {
            clear_error(ec);
            return true;
        }
        const DWORD code = GetLastError();
        // This list is shorter than the one in is_absent_code. A malformed name (code 123) is
        // plain not_found for status but sets an error here.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) set_system_error(ec, static_cast<int>(code));
        return false;
    });
}

file_status windows_filesystem::status(const path& p, std::error_code& ec) {
    return guarded(ec, make_status(file_type::status_error), [&] {
        const std::wstring native = p.native_wide();
        const DWORD attributes = GetFileAttributesW(native.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return failed_status(GetLastError(), ec);
        // The attributes describe the link, not its target, so a dangling link would look present
        // without this check. The handle only proves that the target can be reached; the type
        // still comes from the attributes read above.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows the link to its target.
            scoped_handle target(
                CreateFileW(native.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (!target.valid()) return failed_status(GetLastError(), ec);
        }
        clear_error(ec);
        return make_status(type_by_attributes(attributes));
    });
}

file_status windows_filesystem::symlink_status(const path& p, std::error_code& ec) {
    return guarded(ec, make_status(file_type::status_error), [&] {
        const std::wstring native = p.native_wide();
        const DWORD attributes = GetFileAttributesW(native.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return failed_status(GetLastError(), ec);
        clear_error(ec);
        // The attribute alone does not tell a link from other reparse points, so the tag is read.
        // If that fails the type is unknown, with no error set.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return make_status(is_link_reparse_point(native) ? file_type::symlink : file_type::unknown);
        return make_status(type_by_attributes(attributes));
    });
}

size_type windows_filesystem::file_size(file_handle& file, std::error_code& ec) {
    return stdio_stream::file_size(file, ec);
}

size_type windows_filesystem::file_size(const path& p, std::error_code& ec) {
    return guarded(ec, invalid_size, [&] {
        // Follows links, so the size is the target's. A directory fails to open here, since
        // FILE_FLAG_BACKUP_SEMANTICS is not given, and is reported as an error rather than a size.
        scoped_handle file(CreateFileW(p.native_wide().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            set_last_error(ec);
            return invalid_size;
        }
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.get(), &size)) {
            set_last_error(ec);
            return invalid_size;
        }
        clear_error(ec);
        return static_cast<size_type>(size.QuadPart);
    });
}

path windows_filesystem::read_symlink(const path& p, std::error_code& ec) {
    return guarded(ec, path{}, [&] {
        scoped_handle handle(open_for_reparse_data(p.native_wide()));
        if (!handle.valid()) {
            set_last_error(ec);
            return path{};
        }
        std::vector<unsigned char> buffer;
        DWORD returned = 0;
        if (!get_reparse_data(handle.get(), buffer, returned)) {
            // The error is stored before the handle's destructor runs, so closing it cannot
            // disturb the code reported.
            set_last_error(ec);
            return path{};
        }
        // The description of the substitute name goes to standard error.
        std::wstring described;
        // Only the bytes actually returned are passed on; the rest of the buffer is zero filling.
        const auto text = reparse_target_text(std::span<const unsigned char>(buffer.data(), returned), &described);
        for (const wchar_t unit : described) {
            std::fputwc(unit, stderr);  // every unit, a zero one too
        }
        if (!text) {
            set_unsupported(ec);
            return path{};
        }
        path target = parse_wide(*text);
        clear_error(ec);
        return target;
    });
}

bool windows_filesystem::is_writable(const path& p, std::error_code& ec) {
    return guarded(ec, false, [&] {
        const file_status st = status(p, ec);
        // A missing path does not stop here: status clears the error for it, and _waccess below
        // then reports the failure.
        if (ec) return false;
        // For a directory _waccess would only tell that it exists, so a real write is tried
        // instead.
        if (st.type == file_type::directory) return stdio_stream::directory_is_writable(*this, p, ec);
        // Mode 2 asks for write permission. The runtime looks at the read-only attribute and not
        // at access control lists, so opening for writing can still fail. The error code was
        // already cleared by status.
        if (_waccess(p.native_wide().c_str(), 2) == 0) return true;
        const int error = errno;
        // Only 13 and 22 pass through unchanged. A missing file, errno 2, is therefore reported as
        // 5.
        set_generic_error(ec, error == permission_denied || error == invalid_argument ? error : io_error);
        return false;
    });
}

space_info windows_filesystem::space(const path& p, std::error_code& ec) {
    return guarded(ec, space_info{}, [&] {
        const std::optional<path> found = space_query_path(*this, p, ec);
        // The error code already holds the failed status's error and must not be overwritten.
        if (!found) return space_info{};
        const path& q = *found;
        ULARGE_INTEGER available{}, total{}, free{};
        // The first figure is what the calling user may use, which a disk quota can make smaller
        // than the volume's free space. The call's order differs from that of space_info, so keep
        // the names matched when editing.
        if (!GetDiskFreeSpaceExW(q.native_wide().c_str(), &available, &total, &free)) {
            set_last_error(ec);
            return space_info{};
        }
        clear_error(ec);
        return space_info{true, total.QuadPart, free.QuadPart, available.QuadPart};
    });
}

bool windows_filesystem::create_file_with_size(const path& p, std::uint64_t size, std::error_code& ec) {
    return stdio_stream::create_file_with_size(*this, p, size, ec, stream_rules);
}

path windows_filesystem::temp_directory_path(std::error_code& ec) {
    return guarded(ec, path{}, [&] {
        const std::wstring buffer =
            read_growing_text([](wchar_t* data, DWORD size) { return GetTempPathW(size, data); });
        // An empty text falls back to a fixed directory and counts as success; the directory is
        // not checked for existence.
        if (buffer.empty()) {
            clear_error(ec);
            return parse_native("C:\\TEMP");
        }
        path result = parse_wide(buffer);
        clear_error(ec);
        return result;
    });
}

path windows_filesystem::current_path(std::error_code& ec) {
    return guarded(ec, path{}, [&] {
        const std::wstring buffer =
            read_growing_text([](wchar_t* data, DWORD size) { return GetCurrentDirectoryW(size, data); });
        if (buffer.empty()) {
            set_last_error(ec);
            return path{};
        }
        path result = parse_wide(buffer);
        clear_error(ec);
        return result;
    });
}

bool windows_filesystem::current_path(const path& p, std::error_code& ec) {
    // Changes the directory for the whole process, so relative paths used by other threads are
    // affected as well.
    return guarded(ec, false, [&] { return answer(SetCurrentDirectoryW(p.native_wide().c_str()), ec); });
}

path windows_filesystem::absolute(const path& p, std::error_code& ec) {
    return guarded(ec, path{}, [&] {
        const std::wstring native = p.native_wide();
        const std::wstring buffer = read_growing_text(
            [&](wchar_t* data, DWORD size) { return GetFullPathNameW(native.c_str(), size, data, nullptr); });
        if (buffer.empty()) {
            set_last_error(ec);
            return path{};
        }
        path result = parse_wide(buffer);
        clear_error(ec);
        return result;
    });
}

bool windows_filesystem::create_directory(const path& p, std::error_code& ec) {
    return guarded(ec, false, [&] {
        if (!CreateDirectoryW(p.native_wide().c_str(), nullptr)) {
            const DWORD code = GetLastError();
            // Creating first and looking afterwards leaves no gap in which another process could
            // make the directory unnoticed. Finding it already there counts as success.
            if (code != ERROR_ALREADY_EXISTS) {
                set_system_error(ec, static_cast<int>(code));
                return false;
            }
            // What is already there counts only when it is a directory (or a link or junction
            // to one): a file or a dangling link would leave the caller without its directory.
            std::error_code ignored;
            if (status(p, ignored).type != file_type::directory) {
                // Reports the original "already exists" code; the error from the status check is
                // dropped because it would hide why creation failed.
                set_system_error(ec, static_cast<int>(code));
                return false;
            }
        }
        clear_error(ec);
        return true;
    });
}

bool windows_filesystem::remove_directory(const path& p, std::error_code& ec) {
    // Removes only an empty directory; one with contents fails with the Windows error.
    return guarded(ec, false, [&] { return answer(RemoveDirectoryW(p.native_wide().c_str()), ec); });
}

bool windows_filesystem::rename(const path& from, const path& to, std::error_code& ec) {
    return guarded(ec, false, [&] {
        // An existing target file is replaced, and the call returns only after the move has
        // reached the disk. MOVEFILE_COPY_ALLOWED is absent, so moving to another volume fails
        // instead of turning into a copy.
        return answer(MoveFileExW(from.native_wide().c_str(), to.native_wide().c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
                      ec);
    });
}

file_time windows_filesystem::last_write_time(const path& p, std::error_code& ec) {
    return guarded(ec, file_time{}, [&] {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        // Needs no open handle, so it also works for directories. For a symbolic link the time is
        // the link's own.
        if (!GetFileAttributesExW(p.native_wide().c_str(), GetFileExInfoStandard, &data)) {
            set_last_error(ec);
            return file_time{};
        }
        clear_error(ec);
        return file_time{file_time_duration{file_time_to_unix_ticks(data.ftLastWriteTime)}};
    });
}

file_handle windows_filesystem::open_file(const path& p, std::string_view mode, std::error_code& ec) {
    try {
        const std::wstring native = p.native_wide();
        // Exclusive modes branch off before _wfopen and are not retried: after one successful
        // creation, a second attempt would find the name taken.
        if (const auto exclusive = stdio_stream::exclusive_creation(mode))
            return open_exclusive(native, *exclusive, ec);
        const std::wstring wide_mode = utf8_to_wide(mode);
        int error = 0;
        std::FILE* stream = stdio_stream::open_retrying([&] { return _wfopen(native.c_str(), wide_mode.c_str()); },
                                                        is_retry_errno, error);
        if (stream != nullptr) {
            clear_error(ec);
            return file_handle(stream);
        }
        // The runtime reports an over-long path as not found. At 260 or more UTF-16 units the
        // length is taken as the cause, and 38 is given instead; a shorter missing path keeps its
        // own errno.
        if (error == ENOENT && native.size() >= classic_max_path)
            set_generic_error(ec, name_too_long);
        else
            set_generic_error(ec, error);
        return file_handle{};
    } catch (const utf8::exception&) {
        set_generic_error(ec, invalid_argument);
        return file_handle{};
    }
}

bool windows_filesystem::close_file(file_handle& file, std::error_code& ec) {
    return stdio_stream::close_file(file, ec);
}

bool windows_filesystem::read_file(file_handle& file, std::string& buffer, std::size_t count, std::error_code& ec) {
    return stdio_stream::read_file(file, buffer, count, ec, stream_rules);
}

bool windows_filesystem::write_file(file_handle& file, const void* data, std::size_t count, std::error_code& ec) {
    return stdio_stream::write_file(file, data, count, ec, stream_rules);
}

bool windows_filesystem::seek_file(file_handle& file, std::uint64_t position, std::error_code& ec) {
    return stdio_stream::seek_file(file, position, ec, stream_rules);
}

bool windows_filesystem::remove_file(const path& p, std::error_code& ec) {
    return guarded(ec, false, [&] { return answer(DeleteFileW(p.native_wide().c_str()), ec); });
}

}  // namespace velmora::filesystem
