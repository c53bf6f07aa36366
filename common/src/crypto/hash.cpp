/*
 * Builds the keyed hash and the key derivation on one sponge. Both run begin, which absorbs a
 * header block with context and optional key, then finish, which absorbs the output length and
 * squeezes; only the hash absorbs a message in between. The state lives on the caller's stack and
 * is wiped by finish, so it serves a single computation.
 */
#include "internal/gimli_sponge.h"

#include <cstring>

namespace velmora::crypto {
namespace {

// Between calls offset stays below rate: it is the next byte of state to XOR input into.
struct hash_state {
    std::uint8_t state[block];
    std::size_t offset;
};

// Permutes as soon as the rate is full, so splitting the input differently over several calls
// changes nothing. A zero length never reads in.
void absorb(hash_state& hs, const std::uint8_t* in, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        hs.state[hs.offset++] ^= in[i];
        if (hs.offset == rate) {
            detail::gimli_core_u8(hs.state, 0);
            hs.offset = 0;
        }
    }
}

// The opening block: "kmac" for the hash, "tmac" with a 64-bit tweak for the key derivation.
void begin(hash_state& hs, const char ctx[8], const std::uint8_t* key, const std::uint64_t* tweak) noexcept {
    // Sized for the longest case, key plus tweak: 64 + 16 bytes. Without either, 32 are absorbed.
    // The unused bytes stay zero as padding.
    std::uint8_t opening[80] = {};
    opening[0] = 4;
    std::memcpy(opening + 1, tweak != nullptr ? "tmac" : "kmac", 4);
    opening[5] = 8;
    std::memcpy(opening + 6, ctx, 8);
    std::size_t p = 32;
    if (key != nullptr) {
        // The length byte stays 0 without a key, so a keyless opening differs from a keyed one.
        opening[16] = hydro_hash_KEYBYTES;
        std::memcpy(opening + 17, key, hydro_hash_KEYBYTES);
        p = 64;
    }
    std::size_t length = p;
    if (tweak != nullptr) {
        opening[p] = 8;
        store64_le(opening + p + 1, *tweak);
        length = p + 16;
    }
    std::memset(hs.state, 0, sizeof hs.state);
    hs.offset = 0;
    absorb(hs, opening, length);
    hydro_memzero(opening, sizeof opening);
}

bool valid_length(std::size_t out_len) noexcept {
    return out_len >= hydro_hash_BYTES_MIN && out_len <= hydro_hash_BYTES_MAX;
}

void finish(hash_state& hs, std::uint8_t* out, std::size_t out_len) noexcept {
    std::uint8_t length_code[4];
    std::size_t code_size;
    // The length is absorbed too, so a short output is not a prefix of a longer one. 32 is coded
    // as 1, 32, 0 and 300 as 2, 0x2c, 0x01, 0; valid_length keeps it within two bytes.
    if (out_len < 256) {
        length_code[0] = 1;
        length_code[1] = static_cast<std::uint8_t>(out_len);
        length_code[2] = 0;
        code_size = 3;
    } else {
        length_code[0] = 2;
        length_code[1] = static_cast<std::uint8_t>(out_len & 0xff);
        length_code[2] = static_cast<std::uint8_t>(out_len >> 8);
        length_code[3] = 0;
        code_size = 4;
    }
    absorb(hs, length_code, code_size);
    pad(hs.state, hs.offset, domain_XOF);
    // Each chunk follows a fresh permutation; at a rate of 16, 40 bytes come out as 16, 16 and 8.
    for (std::size_t i = 0; i < out_len; i += rate) {
        detail::gimli_core_u8(hs.state, 0);
        const std::size_t chunk = out_len - i < rate ? out_len - i : rate;
        std::memcpy(out + i, hs.state, chunk);
    }
    hydro_memzero(&hs, sizeof hs);
}

}  // namespace

int hydro_hash_hash(std::uint8_t* out, std::size_t out_len, const void* in, std::size_t in_len,
                    const char ctx[hydro_hash_CONTEXTBYTES], const std::uint8_t* key) noexcept {
    if (!valid_length(out_len)) {
        return -1;
    }
    hash_state hs;
    begin(hs, ctx, key, nullptr);
    absorb(hs, static_cast<const std::uint8_t*>(in), in_len);
    finish(hs, out, out_len);
    return 0;
}

int hydro_kdf_derive_from_key(std::uint8_t* subkey, std::size_t subkey_len, std::uint64_t subkey_id,
                              const char ctx[hydro_kdf_CONTEXTBYTES],
                              const std::uint8_t key[hydro_kdf_KEYBYTES]) noexcept {
    if (!valid_length(subkey_len)) {
        return -1;
    }
    hash_state hs;
    // The tweak is passed by address, so subkey_id 0 still selects "tmac" and is absorbed like
    // other ids.
    begin(hs, ctx, key, &subkey_id);
    finish(hs, subkey, subkey_len);
    return 0;
}

}  // namespace velmora::crypto
