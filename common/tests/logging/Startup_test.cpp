#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/logging/Log.h"

namespace startup_test {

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

}  // namespace
}  // namespace startup_test
