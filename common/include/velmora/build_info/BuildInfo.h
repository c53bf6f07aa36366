#pragma once

// The values fixed when the program is built. There is one instance, `velmora::build_info`,
// filled before main runs and never changed. Every field is a configure-time setting (see
// common/src/build/CMakeLists.txt for the names, defaults and accepted forms), except
// build_time and commit_id, which are stamped when the program is built.

#include <string>

namespace velmora {

struct BuildInfo {
    std::string build_number;           // "001"
    std::string build_time;             // "2026-12-20T22:16:00Z" (UTC, when built; SOURCE_DATE_EPOCH fixes it)
    std::string commit_id;              // 40 lowercase hex digits, HEAD when built; zeros outside git
    std::string launcher_manifest_url;  // https://HOST/v1/products/launcher/<40 hex>/windows-x86.json
    std::string reinstall_url;          // https://HOST/brickwoldlauncher
    std::string launcher_main_class;    // "net.brickwold.launcher.Main"
    std::string product_id;             // "brickwold": the log folder is <appdata>/.brickwold
    std::string secondary_product_id;   // "brickwold_hollows"
    std::string report_host;            // host of the error-reporting service
    std::string report_project_id;      // 7 decimal digits
    std::string report_public_key;      // 32 lowercase hex digits
};

extern const BuildInfo build_info;

}  // namespace velmora
