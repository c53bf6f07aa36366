#pragma once

// What the filesystem implementations share in answering `space`.

#include <optional>
#include <system_error>

#include "velmora/filesystem/filesystem.h"

namespace velmora::filesystem {

// The path whose volume a space query measures: the space of a name that does not exist yet
// (or of a regular file) is that of the nearest existing directory above it. Walks up through
// `fs.status`; std::nullopt when a status fails (its error left in `ec`).
std::optional<path> space_query_path(base_filesystem& fs, const path& p, std::error_code& ec);

}  // namespace velmora::filesystem
