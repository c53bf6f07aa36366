/*
 * Compares the fields of the compiled-in velmora::build_info with the form or the exact text
 * expected of them, using a table of regular expressions for some and plain string comparison for
 * the others.
 */
#include "velmora/build_info/BuildInfo.h"

#include <regex>

#include <gtest/gtest.h>

namespace {

TEST(BuildInfo, EveryFieldHasItsForm) {
    const auto& b = velmora::build_info;
    struct Case {
        const char* field;
        const std::string& value;
        const char* pattern;
    };
    const Case cases[] = {
        {"build_number", b.build_number, "[0-9]+"},
        {"build_time", b.build_time, "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"},
        {"commit_id", b.commit_id, "[0-9a-f]{40}"},
        {"launcher_manifest_url", b.launcher_manifest_url,
         "https://[^/]+/v1/products/launcher/[0-9a-f]{40}/windows-x86\\.json"},
        {"reinstall_url", b.reinstall_url, "https://[^/]+/brickwoldlauncher"},
        {"report_project_id", b.report_project_id, "[0-9]{7}"},
        {"report_public_key", b.report_public_key, "[0-9a-f]{32}"},
    };
    // regex_match has to cover the whole value, so the patterns need no anchors, and an empty
    // value or a trailing newline fails.
    for (const auto& c : cases)
        EXPECT_TRUE(std::regex_match(c.value, std::regex(c.pattern))) << c.field << " = " << c.value;
    // Date, T, time and Z: 10 + 1 + 8 + 1 = 20 characters.
    EXPECT_EQ(b.build_time.size(), 20u);
    EXPECT_EQ(b.launcher_main_class, "net.brickwold.launcher.Main");
    EXPECT_EQ(b.product_id, "brickwold");
    EXPECT_EQ(b.secondary_product_id, "brickwold_hollows");
}

}  // namespace
