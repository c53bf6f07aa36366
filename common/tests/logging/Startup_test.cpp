#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "PeakMemory.h"
#include "velmora/logging/Log.h"

namespace startup_test {

// Has external linkage so that a unit without the logging header can log through it, also during
// static initialisation.
void log_line(const char* message) { VELMORA_LOG(Info) << message; }
bool statics_ran();

namespace {

// A static initialiser of a translation unit that includes "velmora/logging/Log.h".
const bool own_logged = [] {
    VELMORA_LOG(Warning) << "from this unit's initialiser";
    VELMORA_LOG(Debug) << "never";
    return true;
}();

std::string message_of(const std::string& text) { return text.substr(text.find(")] ") + 3); }

TEST(Startup, TextsFromStaticInitialisersAreReplayedFirstAndInOrder) {
    ASSERT_TRUE(statics_ran());
    ASSERT_TRUE(own_logged);
    VELMORA_LOG(Info) << "from main";

    std::vector<std::string> seen;
    velmora::logging::log_system->set_sink([&seen](std::string_view text) { seen.emplace_back(text); });
    VELMORA_LOG(Info) << "live";
    velmora::logging::log_system->set_sink([](std::string_view) {});

    // The two units initialise in link order, which differs between toolchains.
    ASSERT_EQ(seen.size(), 5u);
    std::vector<std::string> early{message_of(seen[0]), message_of(seen[1]), message_of(seen[2])};
    const std::vector<std::string> other_first{"from another unit's initialiser 1", "from another unit's initialiser 2",
                                               "from this unit's initialiser"};
    const std::vector<std::string> this_first{"from this unit's initialiser", "from another unit's initialiser 1",
                                              "from another unit's initialiser 2"};
    EXPECT_TRUE(early == other_first || early == this_first) << seen[0] << "\n" << seen[1] << "\n" << seen[2];
    EXPECT_EQ(message_of(seen[3]), "from main");
    EXPECT_EQ(message_of(seen[4]), "live");
    EXPECT_EQ(seen[2].rfind(early[2] == "from this unit's initialiser" ? "[Warning: " : "[Info: ", 0), 0u);
    EXPECT_TRUE(velmora::logging::pending_lines.empty());
}

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer keeps shadow memory, several times the size of what the program touches.
constexpr long memory_scale = 5;
#else
constexpr long memory_scale = 1;
#endif

// A program that never sets a sink keeps a bounded number of lines; the sink set at last hears
// first how many were dropped, then the kept ones.
TEST(Startup, LinesBeforeASinkAreBoundedAndTheDroppedOnesCounted) {
    using velmora::logging::log_system;
    using velmora::logging::max_pending_bytes;
    using velmora::logging::max_pending_lines;
    using velmora::logging::pending_lines;
    struct Case {
        const char* name;
        std::size_t lines;
        std::size_t message_size;
    };
    const Case cases[] = {
        {"100,000 lines of 300 bytes: the first 10,000 kept", 100000, 300},
        {"one line past the count", max_pending_lines + 1, 10},
        {"3,000 lines of 2,000 bytes: the first 4 MiB kept", 3000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_system->set_sink(&velmora::logging::startup_sink);
        // Nothing is allocated per statement but the kept texts (the address sanitizer would hold
        // freed temporaries back, and count them).
        const std::string filler(c.message_size, 'x');
        const long before = velmora::testing::peak_memory_kib();
        for (std::size_t i = 0; i < c.lines; ++i) {
            VELMORA_LOG(Info) << i << ' ' << std::string_view(filler);
        }
        const long growth = velmora::testing::peak_memory_kib() - before;
        // Kept unbounded, the first case's texts alone would take over 30 MiB.
        EXPECT_LT(growth, 12 * 1024 * memory_scale) << "KiB";
        std::size_t kept_bytes = 0;
        for (const std::string& line : pending_lines) {
            kept_bytes += line.size();
        }
        const std::size_t kept = pending_lines.size();
        EXPECT_LE(kept, max_pending_lines);
        EXPECT_LE(kept_bytes, max_pending_bytes);
        EXPECT_TRUE(kept == max_pending_lines || kept_bytes + pending_lines.back().size() > max_pending_bytes);

        std::vector<std::string> seen;
        log_system->set_sink([&seen](std::string_view text) { seen.emplace_back(text); });
        VELMORA_LOG(Info) << "live";
        log_system->set_sink([](std::string_view) {});
        ASSERT_EQ(seen.size(), kept + 2);
        const std::size_t dropped = c.lines - kept;
        EXPECT_EQ(seen[0].rfind("[Warning: ", 0), 0u) << seen[0];
        EXPECT_NE(seen[0].find(": LogSystem("), std::string::npos) << seen[0];
        EXPECT_EQ(message_of(seen[0]), std::to_string(dropped) + (dropped == 1 ? " line" : " lines") +
                                           " logged before the log was opened " + (dropped == 1 ? "was" : "were") +
                                           " dropped; the first " + std::to_string(kept) + " follow");
        EXPECT_EQ(message_of(seen[1]).substr(0, 2), "0 ");
        EXPECT_EQ(message_of(seen[kept]).substr(0, std::to_string(kept - 1).size() + 1),
                  std::to_string(kept - 1) + " ");
        EXPECT_EQ(message_of(seen[kept + 1]), "live");
    }
    EXPECT_EQ(velmora::logging::dropped_lines_text(90000, 10000),
              "90000 lines logged before the log was opened were dropped; the first 10000 follow");
}

}  // namespace
}  // namespace startup_test
