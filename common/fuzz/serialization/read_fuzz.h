#pragma once
// The fuzzing entry point of the JSON reader, shared by the libFuzzer program and the corpus
// replay test: arbitrary bytes go through parse_json and read_value into a component that
// has a field of every kind, and the result is written back to JSON text.

#include <cstddef>
#include <cstdint>

namespace velmora::serialization::fuzz {

// Returns 0. Any exception escaping the reader or writer is a defect and terminates.
int read_fuzz_input(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace velmora::serialization::fuzz
