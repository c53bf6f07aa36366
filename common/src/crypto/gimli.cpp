/*
 * Permutes a 48-byte state in place: the bytes become twelve words, 24 rounds mix them, and the
 * words go back as bytes. Both conversions are little-endian on every host, so results do not
 * depend on the machine.
 */
#include "internal/gimli_sponge.h"

#include <bit>
#include <cstring>
#include <utility>

namespace velmora::crypto::detail {
namespace {

// b must be 1 to 31; 0 would shift by 32, which is undefined.
constexpr std::uint32_t rotl(std::uint32_t x, int b) noexcept { return (x << b) | (x >> (32 - b)); }

void gimli_core(std::uint32_t s[12]) noexcept {
    // Counts down because r also picks the swap and enters the constant: round 24 has r & 3 == 0
    // and XORs 0x9e377918, round 22 swaps halves, odd rounds do neither.
    for (std::uint32_t r = 24; r > 0; --r) {
        for (int j = 0; j < 4; ++j) {
            // Copies of the whole column are taken first, as each of the three results needs all
            // the old values.
            const std::uint32_t x = rotl(s[j], 24);
            const std::uint32_t y = rotl(s[4 + j], 9);
            const std::uint32_t z = s[8 + j];
            s[8 + j] = x ^ (z << 1) ^ ((y & z) << 2);
            s[4 + j] = y ^ x ^ ((x | z) << 1);
            s[j] = z ^ y ^ ((x & y) << 3);
        }
        switch (r & 3) {
        case 0:
            std::swap(s[0], s[1]);
            std::swap(s[2], s[3]);
            s[0] ^= 0x9e377900u | r;
            break;
        case 2:
            std::swap(s[0], s[2]);
            std::swap(s[1], s[3]);
            break;
        default:
            break;
        }
    }
}

}  // namespace

void gimli_core_u8(std::uint8_t state[gimli_BLOCKBYTES], std::uint8_t tag) noexcept {
    state[gimli_BLOCKBYTES - 1] ^= tag;
    std::uint32_t words[12];
    if constexpr (std::endian::native == std::endian::little) {
        // The words are the bytes as they lie.
        std::memcpy(words, state, sizeof words);
    } else {
        // Bytes 01 02 03 04 give 0x04030201.
        for (int i = 0; i < 12; ++i) {
            words[i] = static_cast<std::uint32_t>(state[4 * i]) | (static_cast<std::uint32_t>(state[4 * i + 1]) << 8) |
                       (static_cast<std::uint32_t>(state[4 * i + 2]) << 16) |
                       (static_cast<std::uint32_t>(state[4 * i + 3]) << 24);
        }
    }
    gimli_core(words);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(state, words, sizeof words);
    } else {
        for (int i = 0; i < 12; ++i) {
            for (int b = 0; b < 4; ++b) {
                state[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
            }
        }
    }
    // The words mirror a state that may depend on a key.
    hydro_memzero(words, sizeof words);
}

}  // namespace velmora::crypto::detail
