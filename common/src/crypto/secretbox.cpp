/*
 * Encrypts and authenticates a message with one key over a Gimli sponge, writing a header of
 * synthetic iv and mac before the ciphertext. Encryption reads the message twice: the first pass
 * hashes it into the synthetic iv, the second starts from a fresh state keyed with that iv and
 * produces ciphertext and mac. Decryption repeats just the second pass, with the iv taken from the
 * header, and compares the mac. Both directions must give the same message id, context and key,
 * since setup absorbs all three.
 */
#include "internal/gimli_sponge.h"

#include <cstring>

namespace velmora::crypto {
namespace {

constexpr std::size_t key_bytes = hydro_secretbox_KEYBYTES;
constexpr std::size_t siv_bytes = hydro_secretbox_SIVBYTES;
constexpr std::size_t mac_bytes = hydro_secretbox_MACBYTES;

void xor_into(std::uint8_t* state, const std::uint8_t* in, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        state[i] ^= in[i];
    }
}

// Header, key and iv-like value, then the message id.
void setup(std::uint8_t state[block], const std::uint8_t iv[siv_bytes], std::uint64_t msg_id, const char ctx[8],
           const std::uint8_t key[key_bytes], std::uint8_t key_tag) noexcept {
    static constexpr std::uint8_t prefix[8] = {6, 's', 'b', 'x', '2', '5', '6', 8};
    std::memset(state, 0, block);
    std::memcpy(state, prefix, sizeof prefix);
    std::memcpy(state + 8, ctx, 8);
    detail::gimli_core_u8(state, tag_HEADER);

    xor_into(state, key, rate);
    detail::gimli_core_u8(state, key_tag);
    xor_into(state, key + rate, rate);
    detail::gimli_core_u8(state, key_tag);

    // The length byte and the first 15 iv bytes fill one 16-byte rate block; the other iv bytes
    // share the next block with the message id.
    state[0] ^= siv_bytes;
    xor_into(state + 1, iv, 15);
    detail::gimli_core_u8(state, tag_HEADER);

    std::uint8_t id[8];
    store64_le(id, msg_id);
    xor_into(state, iv + 15, siv_bytes - 15);
    xor_into(state + 4, id, sizeof id);
    detail::gimli_core_u8(state, tag_HEADER);
}

// Mixes the key in twice, past the rate, with a permutation after each. Callers then read the
// result from state + rate, an area that stream never outputs directly as keystream.
void finalize(std::uint8_t state[block], const std::uint8_t key[key_bytes], std::uint8_t tag) noexcept {
    xor_into(state + rate, key, key_bytes);
    detail::gimli_core_u8(state, tag);
    xor_into(state + rate, key, key_bytes);
    detail::gimli_core_u8(state, tag);
}

// Second pass: the keystream is the rate, and the rate takes the ciphertext. `decrypting` picks
// which of in and out is the ciphertext; the bytes are read before anything is written, so in
// and out may be the same buffer.
void stream(std::uint8_t state[block], std::uint8_t* out, const std::uint8_t* in, std::size_t length,
            bool decrypting) noexcept {
    std::size_t done = 0;
    while (done < length) {
        const std::size_t chunk = length - done < rate ? length - done : rate;
        for (std::size_t i = 0; i < chunk; ++i) {
            const std::uint8_t input = in[done + i];
            const std::uint8_t output = static_cast<std::uint8_t>(input ^ state[i]);
            // Either way the state keeps the ciphertext byte, so both directions reach the same
            // later keystream and the same mac.
            state[i] = decrypting ? input : output;
            out[done + i] = output;
        }
        done += chunk;
        if (chunk < rate) {
            break;
        }
        detail::gimli_core_u8(state, tag_PAYLOAD);
    }
    // With a rate of 16, 40 bytes run as 16, 16 and 8 and are padded at position 8; 32 bytes are
    // padded at position 0 of a freshly permuted block, as are 0 bytes.
    pad(state, length % rate, domain_AEAD);
    detail::gimli_core_u8(state, tag_PAYLOAD);
}

}  // namespace

namespace detail {

// Deterministic for a given iv, which is not stored in the output. c must hold
// hydro_secretbox_HEADERBYTES + mlen bytes.
void hydro_secretbox_encrypt_with_iv(std::uint8_t* c, const void* m_, std::size_t mlen, std::uint64_t msg_id,
                                     const char ctx[hydro_secretbox_CONTEXTBYTES],
                                     const std::uint8_t key[hydro_secretbox_KEYBYTES],
                                     const std::uint8_t iv[hydro_secretbox_IVBYTES]) noexcept {
    const std::uint8_t* m = static_cast<const std::uint8_t*>(m_);
    std::uint8_t state[block];

    // First pass: the synthetic iv, a keyed hash of iv, message id and message.
    setup(state, iv, msg_id, ctx, key, tag_KEY0);
    std::size_t full = mlen - mlen % rate;
    for (std::size_t i = 0; i < full; i += rate) {
        xor_into(state, m + i, rate);
        gimli_core_u8(state, tag_PAYLOAD);
    }
    xor_into(state, m + full, mlen % rate);
    pad(state, mlen % rate, domain_XOF);
    gimli_core_u8(state, tag_PAYLOAD);
    finalize(state, key, tag_FINAL0);

    std::uint8_t siv[siv_bytes];
    // Saved here because the second setup clears the state.
    std::memcpy(siv, state + rate, siv_bytes);

    // Second pass: encryption under the synthetic iv, then the mac.
    setup(state, siv, msg_id, ctx, key, tag_KEY);
    stream(state, c + hydro_secretbox_HEADERBYTES, m, mlen, false);
    finalize(state, key, tag_FINAL);

    std::memcpy(c, siv, siv_bytes);
    std::memcpy(c + siv_bytes, state + rate, mac_bytes);
    hydro_memzero(state, sizeof state);
}

}  // namespace detail

// When no random iv can be drawn it returns -1 and leaves c unwritten.
int hydro_secretbox_encrypt(std::uint8_t* c, const void* m, std::size_t mlen, std::uint64_t msg_id,
                            const char ctx[hydro_secretbox_CONTEXTBYTES],
                            const std::uint8_t key[hydro_secretbox_KEYBYTES]) noexcept {
    std::uint8_t iv[hydro_secretbox_IVBYTES];
    if (!random_bytes(iv, sizeof iv)) {
        return -1;
    }
    detail::hydro_secretbox_encrypt_with_iv(c, m, mlen, msg_id, ctx, key, iv);
    hydro_memzero(iv, sizeof iv);
    return 0;
}

// Returns 0 with clen - hydro_secretbox_HEADERBYTES bytes in m, or -1. Input shorter than the
// header is refused before the subtraction could wrap, with m untouched.
int hydro_secretbox_decrypt(void* m_, const std::uint8_t* c, std::size_t clen, std::uint64_t msg_id,
                            const char ctx[hydro_secretbox_CONTEXTBYTES],
                            const std::uint8_t key[hydro_secretbox_KEYBYTES]) noexcept {
    if (clen < hydro_secretbox_HEADERBYTES) {
        return -1;
    }
    std::uint8_t* m = static_cast<std::uint8_t*>(m_);
    const std::size_t mlen = clen - hydro_secretbox_HEADERBYTES;
    std::uint8_t siv[siv_bytes];
    std::uint8_t mac[mac_bytes];
    // Copied out before stream writes to m, so the header survives even if m and c start at the
    // same address.
    std::memcpy(siv, c, siv_bytes);
    std::memcpy(mac, c + siv_bytes, mac_bytes);

    std::uint8_t state[block];
    setup(state, siv, msg_id, ctx, key, tag_KEY);
    stream(state, m, c + hydro_secretbox_HEADERBYTES, mlen, true);
    finalize(state, key, tag_FINAL);

    const bool authentic = hydro_equal(state + rate, mac, mac_bytes);
    hydro_memzero(state, sizeof state);
    if (!authentic) {
        // The plaintext was written before the mac could be checked, so it is wiped on a mismatch.
        hydro_memzero(m, mlen);
        return -1;
    }
    return 0;
}

}  // namespace velmora::crypto
