#include <windows.h>
#include <shlobj.h>

#include <string>

#include "velmora/build_info/BuildInfo.h"
#include "velmora/log_file/LogFile.h"

namespace velmora::logging {

velmora::filesystem::path log_folder() {
    // The roaming application-data folder, created when it does not exist yet.
    wchar_t buffer[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buffer) != S_OK)
        return {};
    try {
        return velmora::filesystem::join(velmora::filesystem::parse_wide(buffer), "." + velmora::build_info.product_id);
    } catch (...) {
        // A folder name that is not valid UTF-16 cannot be a path: as when there is no folder,
        // the log goes to the current directory.
        return {};
    }
}

}  // namespace velmora::logging
