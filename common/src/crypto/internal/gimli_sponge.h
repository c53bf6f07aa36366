#pragma once

// What the Gimli-based constructions of this folder share: the sponge's tags and domains, its
// padding and little-endian stores.

#include "velmora/crypto/hydrogen_detail.h"

namespace velmora::crypto {

inline constexpr std::uint8_t tag_HEADER = 0x01;
inline constexpr std::uint8_t tag_PAYLOAD = 0x02;
inline constexpr std::uint8_t tag_FINAL = 0x08;
inline constexpr std::uint8_t tag_FINAL0 = 0xf8;
inline constexpr std::uint8_t tag_KEY0 = 0xfe;
inline constexpr std::uint8_t tag_KEY = 0xff;

inline constexpr std::uint8_t domain_AEAD = 0x0;
inline constexpr std::uint8_t domain_XOF = 0xf;

inline constexpr std::size_t rate = detail::gimli_RATE;
inline constexpr std::size_t block = detail::gimli_BLOCKBYTES;

// Pads the rate at position p for domain d.
inline void pad(std::uint8_t state[block], std::size_t p, std::uint8_t d) noexcept {
    state[p] ^= static_cast<std::uint8_t>((d << 1) | 1);
    state[rate - 1] ^= 0x80;
}

inline void store64_le(std::uint8_t out[8], std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace velmora::crypto
