#include "filesystem/filesystem.h"

#include <string>

namespace velmora::filesystem {

base_directory::~base_directory() = default;

base_filesystem::~base_filesystem() = default;

// ---------------------------------------------------------------------------------------------
// The unsupported answers

bool base_filesystem::exists(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

file_status base_filesystem::status(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return {file_type::status_error, unknown_permissions};
}

file_status base_filesystem::symlink_status(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return {file_type::status_error, unknown_permissions};
}

size_type base_filesystem::file_size(file_handle&, std::error_code& ec) {
    set_unsupported(ec);
    return invalid_size;
}

size_type base_filesystem::file_size(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return invalid_size;
}

path base_filesystem::read_symlink(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return {};
}

bool base_filesystem::is_writable(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

std::unique_ptr<base_directory> base_filesystem::open_directory(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return nullptr;
}

space_info base_filesystem::space(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return {};
}

bool base_filesystem::create_file_with_size(const path&, std::uint64_t, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

path base_filesystem::temp_directory_path(std::error_code& ec) {
    set_unsupported(ec);
    return {};
}

path base_filesystem::current_path(std::error_code& ec) {
    set_unsupported(ec);
    return {};
}

bool base_filesystem::current_path(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

path base_filesystem::absolute(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return {};
}

bool base_filesystem::create_directory(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

bool base_filesystem::remove_directory(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

bool base_filesystem::rename(const path&, const path&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

bool base_filesystem::reserved_one(const path&, const path&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

bool base_filesystem::reserved_two(const path&, const path&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

file_time base_filesystem::last_write_time(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return file_time{};
}

file_handle base_filesystem::open_file(const path&, std::string_view, std::error_code& ec) {
    set_unsupported(ec);
    return {};
}

bool base_filesystem::close_file(file_handle&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

bool base_filesystem::read_file(file_handle&, std::string&, std::size_t, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

bool base_filesystem::write_file(file_handle&, const void*, std::size_t, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

bool base_filesystem::seek_file(file_handle&, std::uint64_t, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

bool base_filesystem::remove_file(const path&, std::error_code& ec) {
    set_unsupported(ec);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Composite operations

bool base_filesystem::copy_file(const path& from, const path& to, copy_options,
                                std::error_code& ec) {
    constexpr std::size_t chunk = 32768;

    file_handle source = open_file(from, "rb", ec);
    if (source.empty())
        return false;

    // The copy is written next to the destination and renamed into place at the end, so the
    // destination is never left half-written.
    const path temporary = parse_generic(to.generic_string() + ".tmp");
    file_handle target = open_file(temporary, "wb", ec);
    if (target.empty()) {
        std::error_code ignored;
        close_file(source, ignored);
        return false;
    }

    std::error_code first_error;
    std::string buffer;
    for (;;) {
        std::error_code step;
        clear_error(step);
        if (!read_file(source, buffer, chunk, step)) {
            first_error = step;
            break;
        }
        if (buffer.empty())
            break;
        if (!write_file(target, buffer.data(), buffer.size(), step)) {
            first_error = step;
            break;
        }
    }

    std::error_code ignored;
    close_file(source, ignored);
    std::error_code close_error;
    clear_error(close_error);
    if (!close_file(target, close_error) && !first_error)
        first_error = close_error;

    if (!first_error) {
        if (rename(temporary, to, ec))
            return true;
        first_error = ec;
    }

    remove(temporary, ignored);
    ec = first_error;
    return false;
}

bool base_filesystem::create_directories(const path& p, std::error_code& ec) {
    path q;
    if (p.has_root()) {
        q = p.lexically_normal();
    } else {
        const path current = current_path(ec);
        if (ec)
            return false;
        q = join(current, p).lexically_normal();
    }
    return create_directories_step(q, ec);
}

bool base_filesystem::create_directories_step(const path& q, std::error_code& ec) {
    const file_status st = status(q, ec);
    if (ec && !is_no_such_file(ec))
        return false;

    switch (st.type) {
    case file_type::directory:
        clear_error(ec);
        return true;
    case file_type::not_found:
    case file_type::none:
        if (q.components.empty()) {
            set_generic_error(ec, 2);
            return false;
        }
        if (!create_directories_step(q.parent_path(), ec))
            return false;
        return create_directory(q, ec);
    default:
        set_generic_error(ec, 20);
        return false;
    }
}

bool base_filesystem::remove(const path& p, std::error_code& ec) {
    const file_status st = symlink_status(p, ec);
    if (ec)
        return false;
    if (st.type != file_type::not_found && st.type != file_type::none)
        return remove_file(p, ec);
    clear_error(ec);
    return true;
}

}  // namespace velmora::filesystem
