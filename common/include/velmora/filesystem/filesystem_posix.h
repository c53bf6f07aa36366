#pragma once

// `posix_filesystem`: base_filesystem on the POSIX file functions and the runtime library's
// streams, for the Linux build. It behaves like windows_filesystem wherever the two systems
// allow it: absent paths are `not_found` with the error cleared, create_directory accepts a
// directory that already exists, the writability probe is the same, and so on. Every path goes
// to the system as its posix_string(); every path that comes back is built with parse_posix.
// Errors are errno values in the generic category.
//
// copy_file is the base's copy, with the source's permission bits given to the copy;
// reserved_one and reserved_two keep the base behaviour.

#include "velmora/filesystem/filesystem.h"

namespace velmora::filesystem {

class posix_filesystem final : public base_filesystem {
public:
    posix_filesystem() = default;
    ~posix_filesystem() override;

    bool exists(const path& p, std::error_code& ec) override;
    file_status status(const path& p, std::error_code& ec) override;
    file_status symlink_status(const path& p, std::error_code& ec) override;
    size_type file_size(file_handle& file, std::error_code& ec) override;
    size_type file_size(const path& p, std::error_code& ec) override;
    path read_symlink(const path& p, std::error_code& ec) override;
    bool is_writable(const path& p, std::error_code& ec) override;
    std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec) override;
    space_info space(const path& p, std::error_code& ec) override;
    bool create_file_with_size(const path& p, std::uint64_t size, std::error_code& ec) override;
    path temp_directory_path(std::error_code& ec) override;
    path current_path(std::error_code& ec) override;
    bool current_path(const path& p, std::error_code& ec) override;
    path absolute(const path& p, std::error_code& ec) override;
    // A file or a dangling link under the name is EEXIST.
    bool create_directory(const path& p, std::error_code& ec) override;
    bool remove_directory(const path& p, std::error_code& ec) override;
    bool rename(const path& from, const path& to, std::error_code& ec) override;
    // The copy has the source's read, write and execute bits (not its set-ID and sticky bits),
    // whatever the umask.
    bool copy_file(const path& from, const path& to, copy_options options, std::error_code& ec) override;
    file_time last_write_time(const path& p, std::error_code& ec) override;
    // An "x" mode creates the file with open(O_CREAT | O_EXCL | O_NOFOLLOW), permissions 0666
    // less the umask, as fopen would.
    file_handle open_file(const path& p, std::string_view mode, std::error_code& ec) override;
    bool close_file(file_handle& file, std::error_code& ec) override;
    bool read_file(file_handle& file, std::string& buffer, std::size_t count, std::error_code& ec) override;
    bool write_file(file_handle& file, const void* data, std::size_t count, std::error_code& ec) override;
    bool seek_file(file_handle& file, std::uint64_t position, std::error_code& ec) override;
    bool remove_file(const path& p, std::error_code& ec) override;
};

}  // namespace velmora::filesystem
