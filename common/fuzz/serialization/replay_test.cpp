// Runs every file of the committed fuzzing corpus through the fuzzing entry point, so that an
// ordinary build checks the corpus without libFuzzer.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_fuzz.h"

namespace velmora::serialization::fuzz {
namespace {

TEST(ReadFuzzCorpus, EveryInputIsHandled) {
    const std::filesystem::path corpus(VELMORA_FUZZ_CORPUS);
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(read_fuzz_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        ++inputs;
    }
    EXPECT_GT(inputs, 0u) << "no corpus files in " << corpus.string();
}

}  // namespace
}  // namespace velmora::serialization::fuzz
