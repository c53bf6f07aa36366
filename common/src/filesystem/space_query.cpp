/*
 * Climbs from a path towards its root until it meets something that exists and is no regular file;
 * a bare root is returned unqueried, a status error gives nothing.
 */
#include "internal/space_query.h"

namespace velmora::filesystem {

std::optional<path> space_query_path(base_filesystem& fs, const path& p, std::error_code& ec) {
    path q = p;
    while (!q.components.empty()) {
        const file_status st = fs.status(q, ec);
        if (ec) return std::nullopt;
        if (st.type == file_type::not_found) {
            clear_error(ec);
            q.components.pop_back();
        } else if (st.type == file_type::regular) {
            q.components.pop_back();
        } else {
            break;
        }
    }
    return q;
}

}  // namespace velmora::filesystem
