#pragma once

// Building blocks of velmora/crypto/hydrogen.h, exposed so the known-answer tests can drive them with
// fixed "random" inputs. The functions of hydrogen.h draw those inputs from the operating system
// and are the ones to use everywhere else.

#include "velmora/crypto/hydrogen.h"

namespace velmora::crypto::detail {

inline constexpr std::size_t gimli_BLOCKBYTES = 48;
inline constexpr std::size_t gimli_RATE = 16;

// XORs tag into byte 47 and applies the Gimli permutation to the state as twelve little-endian
// words.
void gimli_core_u8(std::uint8_t state[gimli_BLOCKBYTES], std::uint8_t tag) noexcept;

// hydro_kx_n_1 with the ephemeral secret key given instead of drawn.
int hydro_kx_n_1_with_ephemeral(hydro_kx_session_keypair* kp, std::uint8_t packet1[hydro_kx_N_PACKET1BYTES],
                                const std::uint8_t psk[hydro_kx_PSKBYTES],
                                const std::uint8_t peer_static_pk[hydro_kx_PUBLICKEYBYTES],
                                const std::uint8_t ephemeral_sk[hydro_kx_SECRETKEYBYTES]) noexcept;

// hydro_secretbox_encrypt with the initialisation vector given instead of drawn.
void hydro_secretbox_encrypt_with_iv(std::uint8_t* c, const void* m, std::size_t mlen, std::uint64_t msg_id,
                                     const char ctx[hydro_secretbox_CONTEXTBYTES],
                                     const std::uint8_t key[hydro_secretbox_KEYBYTES],
                                     const std::uint8_t iv[hydro_secretbox_IVBYTES]) noexcept;

}  // namespace velmora::crypto::detail
