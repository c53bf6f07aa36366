#include "velmora/filesystem/filesystem.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::filesystem {
namespace {

// How many fresh names a copy tries after "<to>.tmp" before it gives up.
constexpr int fresh_name_attempts = 16;

// 16 hex digits that differ from call to call and from process to process (a clock reading and a
// counter, mixed). They need not be secret: the exclusive creation is what keeps a file or link
// planted under a guessed name from being used, the name only has to be free.
std::string fresh_name_digits() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
                      (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL);
    // splitmix64's finaliser: every input bit moves about half of the output bits.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, x >>= 4) text[static_cast<std::size_t>(i)] = digits[x & 0xF];
    return text;
}

// Creates the temporary file of a copy to `to`, exclusively, and names it in `temporary`:
// "<to>.tmp", or a fresh name beside it when something already has that one. An empty handle
// when creation fails for another reason or no free name was found (the last error in `ec`).
file_handle create_temporary_beside(base_filesystem& fs, const path& to, path& temporary, std::error_code& ec) {
    const std::string destination = to.generic_string();
    temporary = parse_generic(destination + ".tmp");
    for (int attempt = 0;; ++attempt) {
        file_handle file = fs.open_file(temporary, "wbx", ec);
        if (!file.empty() || ec != std::errc::file_exists || attempt == fresh_name_attempts) return file;
        temporary = parse_generic(destination + "." + fresh_name_digits() + ".tmp");
    }
}

}  // namespace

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

bool base_filesystem::copy_file(const path& from, const path& to, copy_options, std::error_code& ec) {
    return copy_then_rename(from, to, copy_plan{}, ec);
}

bool base_filesystem::copy_then_rename(const path& from, const path& to, const copy_plan& plan, std::error_code& ec) {
    file_handle source = open_file(from, "rb", ec);
    if (source.empty()) return false;

    // The copy is written next to the destination and renamed into place at the end, so the
    // destination is never left half-written.
    path temporary = plan.copy_name;
    file_handle target;
    if (temporary.empty()) {
        target = create_temporary_beside(*this, to, temporary, ec);
    } else {
        std::error_code ignored;
        remove_file(temporary, ignored);
        target = open_file(temporary, "wbx", ec);
    }
    if (target.empty()) {
        std::error_code ignored;
        close_file(source, ignored);
        return false;
    }

    std::error_code first_error;
    if (plan.before != nullptr) {
        std::error_code step;
        clear_error(step);
        if (!plan.before(source, target, step)) first_error = step;
    }
    std::string buffer;
    while (!first_error) {
        if (plan.stop && plan.stop()) {
            set_generic_error(first_error, EINTR);
            break;
        }
        std::error_code step;
        clear_error(step);
        if (!read_file(source, buffer, plan.chunk, step)) {
            first_error = step;
            break;
        }
        if (buffer.empty()) break;
        if (!write_file(target, buffer.data(), buffer.size(), step)) {
            first_error = step;
            break;
        }
    }
    if (!first_error && plan.after != nullptr) {
        std::error_code step;
        clear_error(step);
        if (!plan.after(source, target, step)) first_error = step;
    }

    std::error_code ignored;
    close_file(source, ignored);
    std::error_code close_error;
    clear_error(close_error);
    if (!close_file(target, close_error) && !first_error) first_error = close_error;

    if (!first_error) {
        if (!plan.rename_into_place || rename(temporary, to, ec)) {
            clear_error(ec);
            return true;
        }
        first_error = ec;
    }

    // The temporary file was created by this copy (exclusively), so removing it takes nothing
    // away that was there before.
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
        if (ec) return false;
        q = join(current, p).lexically_normal();
    }
    return create_directories_step(q, ec);
}

bool base_filesystem::create_directories_step(const path& q, std::error_code& ec) {
    const file_status st = status(q, ec);
    if (ec && !is_no_such_file(ec)) return false;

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
        if (!create_directories_step(q.parent_path(), ec)) return false;
        return create_directory(q, ec);
    default:
        set_generic_error(ec, 20);
        return false;
    }
}

bool base_filesystem::remove(const path& p, std::error_code& ec) {
    const file_status st = symlink_status(p, ec);
    if (ec) return false;
    if (st.type != file_type::not_found && st.type != file_type::none) return remove_file(p, ec);
    clear_error(ec);
    return true;
}

}  // namespace velmora::filesystem
