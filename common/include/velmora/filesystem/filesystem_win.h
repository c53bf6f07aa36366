#pragma once

// `windows_filesystem`: base_filesystem on the Windows file functions (the wide "...W" forms)
// and the runtime library's wide-character stream functions.
//
// Paths go to the system as their native_wide text and come back through parse_wide; inside,
// all text is UTF-8. Windows error codes are reported in the system category, runtime-library
// error numbers in the generic category. No operation raises for a file-system failure, nor for
// path text that cannot be converted (UTF-8 that is not valid, or a system name that is not
// valid UTF-16): that is reported as error 22 (invalid argument) in the generic category.
//
// The object holds no data; reserved_one, copy_file and reserved_two keep the behaviour of
// base_filesystem. Only the Windows build has this class.

#include "velmora/filesystem/filesystem.h"

namespace velmora::filesystem {

class windows_filesystem final : public base_filesystem {
public:
    windows_filesystem() = default;
    ~windows_filesystem() override = default;

    // True when the path exists. A missing file or directory leaves `ec` as it was.
    bool exists(const path& p, std::error_code& ec) override;
    // Absence (missing file, directory or drive, a malformed name, ...) is type not_found with
    // the error cleared. A link or mount point is followed: a dangling one is not_found.
    file_status status(const path& p, std::error_code& ec) override;
    // A symbolic link or mount point is type symlink; another kind of reparse point is unknown.
    file_status symlink_status(const path& p, std::error_code& ec) override;
    // On success `ec` is left as it was.
    size_type file_size(file_handle& file, std::error_code& ec) override;
    size_type file_size(const path& p, std::error_code& ec) override;
    // The target of a symbolic link or mount point: a drive or UNC path, or a relative path for
    // a relative link. Other targets (volume names, NT paths) give error 129 (generic). The
    // substitute name is also written to the wide standard error stream.
    path read_symlink(const path& p, std::error_code& ec) override;
    // A directory is probed by writing and removing a file ".is_writable_check" in it; anything
    // else is asked with the runtime's access check.
    bool is_writable(const path& p, std::error_code& ec) override;
    // Always returns a reader; one whose directory could not be opened is done at once.
    std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec) override;
    // The space of the volume that holds the path, or the nearest existing directory above it.
    space_info space(const path& p, std::error_code& ec) override;
    // A file of exactly `size` bytes, the last one zero; a size of 0 gives one zero byte.
    bool create_file_with_size(const path& p, std::uint64_t size, std::error_code& ec) override;
    // Never fails for lack of a temporary directory: then it is C:\TEMP.
    path temp_directory_path(std::error_code& ec) override;
    path current_path(std::error_code& ec) override;
    bool current_path(const path& p, std::error_code& ec) override;
    // The full form of the path, of any length.
    path absolute(const path& p, std::error_code& ec) override;
    // An existing directory (or a link or junction to one) at the path is success; a file or a
    // dangling link is ERROR_ALREADY_EXISTS (Wine may answer ERROR_FILE_NOT_FOUND for a host link
    // to nothing).
    bool create_directory(const path& p, std::error_code& ec) override;
    bool remove_directory(const path& p, std::error_code& ec) override;
    // Replaces an existing destination; writes through before returning.
    bool rename(const path& from, const path& to, std::error_code& ec) override;
    // 100-nanosecond ticks since 1970, at microsecond precision (the last digit is 0).
    file_time last_write_time(const path& p, std::error_code& ec) override;
    // A missing file with a native text of 260 characters or more is reported as error 38
    // (file name too long, generic). An "x" mode creates the file with CreateFileW (CREATE_NEW,
    // FILE_FLAG_OPEN_REPARSE_POINT) and reports its failures as Windows errors (system).
    file_handle open_file(const path& p, std::string_view mode, std::error_code& ec) override;
    bool close_file(file_handle& file, std::error_code& ec) override;
    // On success `ec` is left as it was.
    bool read_file(file_handle& file, std::string& buffer, std::size_t count, std::error_code& ec) override;
    // On success `ec` is left as it was.
    bool write_file(file_handle& file, const void* data, std::size_t count, std::error_code& ec) override;
    bool seek_file(file_handle& file, std::uint64_t position, std::error_code& ec) override;
    bool remove_file(const path& p, std::error_code& ec) override;
};

}  // namespace velmora::filesystem
