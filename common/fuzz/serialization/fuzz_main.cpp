// libFuzzer program (clang, -fsanitize=fuzzer) over the JSON reader.
#include <cstddef>
#include <cstdint>

#include "read_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return velmora::serialization::fuzz::read_fuzz_input(data, size);
}
