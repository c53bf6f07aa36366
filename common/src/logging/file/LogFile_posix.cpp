#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include "velmora/build_info/BuildInfo.h"
#include "velmora/log_file/LogFile.h"

namespace velmora::logging {
namespace {

// The user's application-data folder on Linux: the home directory, from HOME or else the
// user database; empty when neither answers.
std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;

    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no limit to suggest; the buffer then starts at 1024 bytes.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit: from 1024 the buffer doubles up to 1048576 bytes,
        // where another ERANGE ends the search.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        return found->pw_dir;
    }
}

}  // namespace

velmora::filesystem::path log_folder() {
    const std::string home = home_directory();
    if (home.empty()) return {};
    return velmora::filesystem::join(velmora::filesystem::parse_posix(home), "." + velmora::build_info.product_id);
}

}  // namespace velmora::logging
