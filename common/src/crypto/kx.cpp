#include "internal/gimli_sponge.h"

#include <cstring>

namespace velmora::crypto {
namespace {

// Chaining key and session keys from the Diffie-Hellman result. Returns 0, or -1 when the
// Diffie-Hellman result is all zero.
int session_keys(std::uint8_t first[hydro_kx_SESSIONKEYBYTES], std::uint8_t second[hydro_kx_SESSIONKEYBYTES],
                 const std::uint8_t secret[hydro_x25519_SECRETKEYBYTES],
                 const std::uint8_t peer[hydro_x25519_PUBLICKEYBYTES]) noexcept {
    static constexpr std::uint8_t zero_key[hydro_hash_KEYBYTES] = {};
    std::uint8_t dh[hydro_x25519_BYTES];
    std::uint8_t ck_k[64];
    int result = -1;
    if (hydro_x25519_scalarmult(dh, secret, peer) == 0) {
        hydro_hash_hash(ck_k, sizeof ck_k, dh, sizeof dh, "kdf_ck_k", zero_key);
        // ck is the first half of ck_k; the second half (a cipher key) is not used by this pattern.
        hydro_kdf_derive_from_key(first, hydro_kx_SESSIONKEYBYTES, 0, hydro_kx_CONTEXT, ck_k);
        hydro_kdf_derive_from_key(second, hydro_kx_SESSIONKEYBYTES, 1, hydro_kx_CONTEXT, ck_k);
        result = 0;
    }
    hydro_memzero(dh, sizeof dh);
    hydro_memzero(ck_k, sizeof ck_k);
    return result;
}

}  // namespace

namespace detail {

int hydro_kx_n_1_with_ephemeral(hydro_kx_session_keypair* kp, std::uint8_t packet1[hydro_kx_N_PACKET1BYTES],
                                const std::uint8_t psk[hydro_kx_PSKBYTES],
                                const std::uint8_t peer_static_pk[hydro_kx_PUBLICKEYBYTES],
                                const std::uint8_t ephemeral_sk[hydro_kx_SECRETKEYBYTES]) noexcept {
    std::uint8_t ephemeral_pk[hydro_kx_PUBLICKEYBYTES];
    if (psk != nullptr || hydro_x25519_scalarmult_base(ephemeral_pk, ephemeral_sk) != 0) {
        hydro_memzero(kp, sizeof *kp);
        return -1;
    }
    std::memcpy(packet1, ephemeral_pk, sizeof ephemeral_pk);
    // The initiator's rx is derived with id 0, its tx with id 1.
    if (session_keys(kp->rx, kp->tx, ephemeral_sk, peer_static_pk) != 0) {
        hydro_memzero(kp, sizeof *kp);
        return -1;
    }
    return 0;
}

}  // namespace detail

int hydro_kx_keygen(hydro_kx_keypair* kp) noexcept {
    if (!random_bytes(kp->sk, sizeof kp->sk) || hydro_x25519_scalarmult_base(kp->pk, kp->sk) != 0) {
        hydro_memzero(kp, sizeof *kp);
        return -1;
    }
    return 0;
}

int hydro_kx_n_1(hydro_kx_session_keypair* kp, std::uint8_t packet1[hydro_kx_N_PACKET1BYTES],
                 const std::uint8_t psk[hydro_kx_PSKBYTES],
                 const std::uint8_t peer_static_pk[hydro_kx_PUBLICKEYBYTES]) noexcept {
    std::uint8_t ephemeral_sk[hydro_kx_SECRETKEYBYTES];
    int result = -1;
    if (random_bytes(ephemeral_sk, sizeof ephemeral_sk)) {
        result = detail::hydro_kx_n_1_with_ephemeral(kp, packet1, psk, peer_static_pk, ephemeral_sk);
    } else {
        hydro_memzero(kp, sizeof *kp);
    }
    hydro_memzero(ephemeral_sk, sizeof ephemeral_sk);
    return result;
}

int hydro_kx_n_2(hydro_kx_session_keypair* kp, const std::uint8_t packet1[hydro_kx_N_PACKET1BYTES],
                 const std::uint8_t psk[hydro_kx_PSKBYTES], const hydro_kx_keypair* static_kp) noexcept {
    // The responder's tx is derived with id 0, its rx with id 1: its rx is the initiator's tx.
    if (psk != nullptr || session_keys(kp->tx, kp->rx, static_kp->sk, packet1) != 0) {
        hydro_memzero(kp, sizeof *kp);
        return -1;
    }
    return 0;
}

}  // namespace velmora::crypto
