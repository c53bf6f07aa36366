/*
 * Supplies make_native_filesystem with a windows_filesystem; linking the POSIX definition too
 * would clash.
 */
#include "velmora/filesystem/filesystem.h"
#include "velmora/filesystem/filesystem_win.h"

namespace velmora::filesystem {

std::unique_ptr<base_filesystem> make_native_filesystem() { return std::make_unique<windows_filesystem>(); }

}  // namespace velmora::filesystem
