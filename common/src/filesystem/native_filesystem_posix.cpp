/*
 * Supplies make_native_filesystem with a fresh posix_filesystem on each call, owned by the caller.
 */
#include "velmora/filesystem/filesystem.h"
#include "velmora/filesystem/filesystem_posix.h"

namespace velmora::filesystem {

std::unique_ptr<base_filesystem> make_native_filesystem() { return std::make_unique<posix_filesystem>(); }

}  // namespace velmora::filesystem
