#pragma once

// The few libhydrogen operations the protected log data needs: the Gimli-based keyed hash and
// key derivation, X25519, the one-packet "N" key exchange (in the form whose first packet is the
// bare 32-byte ephemeral public key), the secret box and the hexadecimal helpers. Names,
// arguments and results follow libhydrogen, so blocks written here open with that library and
// the other way round.
//
// Differences from the library, all caused by an operating-system random generator that can fail:
// hydro_kx_keygen returns an int (0 or -1), and every operation that draws random bytes fails
// (-1) when the generator does; hydro_secretbox_encrypt can therefore fail too.
// Pre-shared keys are not supported: a non-null psk makes the key exchange fail.

#include <cstddef>
#include <cstdint>

#include "velmora/crypto/random.h"  // random_bytes, which the operations below draw from

namespace velmora::crypto {

inline constexpr std::size_t hydro_random_SEEDBYTES = 32;

inline constexpr std::size_t hydro_hash_BYTES = 32;
inline constexpr std::size_t hydro_hash_BYTES_MIN = 16;
inline constexpr std::size_t hydro_hash_BYTES_MAX = 65535;
inline constexpr std::size_t hydro_hash_CONTEXTBYTES = 8;
inline constexpr std::size_t hydro_hash_KEYBYTES = 32;

inline constexpr std::size_t hydro_kdf_CONTEXTBYTES = 8;
inline constexpr std::size_t hydro_kdf_KEYBYTES = 32;
inline constexpr std::size_t hydro_kdf_BYTES_MIN = 16;
inline constexpr std::size_t hydro_kdf_BYTES_MAX = 65535;

inline constexpr std::size_t hydro_secretbox_CONTEXTBYTES = 8;
inline constexpr std::size_t hydro_secretbox_KEYBYTES = 32;
inline constexpr std::size_t hydro_secretbox_IVBYTES = 20;
inline constexpr std::size_t hydro_secretbox_SIVBYTES = 20;
inline constexpr std::size_t hydro_secretbox_MACBYTES = 16;
inline constexpr std::size_t hydro_secretbox_HEADERBYTES = hydro_secretbox_SIVBYTES + hydro_secretbox_MACBYTES;

inline constexpr std::size_t hydro_x25519_BYTES = 32;
inline constexpr std::size_t hydro_x25519_PUBLICKEYBYTES = 32;
inline constexpr std::size_t hydro_x25519_SECRETKEYBYTES = 32;

inline constexpr std::size_t hydro_kx_SESSIONKEYBYTES = 32;
inline constexpr std::size_t hydro_kx_PUBLICKEYBYTES = 32;
inline constexpr std::size_t hydro_kx_SECRETKEYBYTES = 32;
inline constexpr std::size_t hydro_kx_PSKBYTES = 32;
inline constexpr std::size_t hydro_kx_N_PACKET1BYTES = 32;

inline constexpr char hydro_kx_CONTEXT[] = "hydro_kx";

struct hydro_kx_keypair {
    std::uint8_t pk[hydro_kx_PUBLICKEYBYTES];
    std::uint8_t sk[hydro_kx_SECRETKEYBYTES];
};

struct hydro_kx_session_keypair {
    std::uint8_t rx[hydro_kx_SESSIONKEYBYTES];
    std::uint8_t tx[hydro_kx_SESSIONKEYBYTES];
};

// Clears memory in a way the compiler cannot drop.
void hydro_memzero(void* p, std::size_t length) noexcept;

// Constant-time comparison: true when the two ranges hold the same bytes.
[[nodiscard]] bool hydro_equal(const void* a, const void* b, std::size_t length) noexcept;

// Keyed hash with an output of out_len bytes (16 to 65535); key may be null. 0, or -1 for a bad
// length.
int hydro_hash_hash(std::uint8_t* out, std::size_t out_len, const void* in, std::size_t in_len,
                    const char ctx[hydro_hash_CONTEXTBYTES], const std::uint8_t* key) noexcept;

// Derives a subkey of subkey_len bytes (16 to 65535) from a master key. 0, or -1 for a bad length.
int hydro_kdf_derive_from_key(std::uint8_t* subkey, std::size_t subkey_len, std::uint64_t subkey_id,
                              const char ctx[hydro_kdf_CONTEXTBYTES],
                              const std::uint8_t key[hydro_kdf_KEYBYTES]) noexcept;

// X25519 of a secret scalar and a u-coordinate read as a full 256-bit number. -1 when the result
// is all zero (a low-order point); the output is written either way.
int hydro_x25519_scalarmult(std::uint8_t out[hydro_x25519_BYTES],
                            const std::uint8_t scalar[hydro_x25519_SECRETKEYBYTES],
                            const std::uint8_t u[hydro_x25519_PUBLICKEYBYTES]) noexcept;

// The public key (product with the base point 9) of a secret key. 0, or -1 on failure.
int hydro_x25519_scalarmult_base(std::uint8_t pk[hydro_x25519_PUBLICKEYBYTES],
                                 const std::uint8_t sk[hydro_x25519_SECRETKEYBYTES]) noexcept;

// A fresh static key pair for the key exchange. 0, or -1 when no random bytes are available.
int hydro_kx_keygen(hydro_kx_keypair* kp) noexcept;

// Initiator of the N pattern: draws an ephemeral key, writes its public key to packet1 and derives
// the session keys for the peer's static public key. psk must be null. 0, or -1 on failure (the
// session keys are then cleared).
int hydro_kx_n_1(hydro_kx_session_keypair* kp, std::uint8_t packet1[hydro_kx_N_PACKET1BYTES],
                 const std::uint8_t psk[hydro_kx_PSKBYTES],
                 const std::uint8_t peer_static_pk[hydro_kx_PUBLICKEYBYTES]) noexcept;

// Responder of the N pattern: derives the session keys from packet1 and the static key pair; its
// rx is the initiator's tx. psk must be null. 0, or -1 on failure (the session keys are then
// cleared).
int hydro_kx_n_2(hydro_kx_session_keypair* kp, const std::uint8_t packet1[hydro_kx_N_PACKET1BYTES],
                 const std::uint8_t psk[hydro_kx_PSKBYTES], const hydro_kx_keypair* static_kp) noexcept;

// Authenticated encryption of m (mlen bytes) into c (mlen + hydro_secretbox_HEADERBYTES bytes):
// synthetic iv, mac, encrypted message. 0, or -1 when no random iv can be drawn.
int hydro_secretbox_encrypt(std::uint8_t* c, const void* m, std::size_t mlen, std::uint64_t msg_id,
                            const char ctx[hydro_secretbox_CONTEXTBYTES],
                            const std::uint8_t key[hydro_secretbox_KEYBYTES]) noexcept;

// Opens a box of clen bytes into m (clen - hydro_secretbox_HEADERBYTES bytes). 0, or -1 when the
// box is too short or does not authenticate; the output is cleared on a failed check.
int hydro_secretbox_decrypt(void* m, const std::uint8_t* c, std::size_t clen, std::uint64_t msg_id,
                            const char ctx[hydro_secretbox_CONTEXTBYTES],
                            const std::uint8_t key[hydro_secretbox_KEYBYTES]) noexcept;

// Writes bin as lowercase hexadecimal plus a terminating zero; returns hex, or nullptr (writing
// nothing) when 2 * bin_len + 1 characters do not fit in hex_maxlen.
char* hydro_bin2hex(char* hex, std::size_t hex_maxlen, const std::uint8_t* bin, std::size_t bin_len) noexcept;

// Reads hexadecimal digits of either case into bin. Characters of `ignore` (may be null) are
// skipped between bytes; reading stops at the end of the text or at the first other character.
// Returns the number of bytes, or -1 when they do not fit, when half a byte is left over, or when
// reading stopped before the end and hex_end_p is null (otherwise *hex_end_p tells where).
int hydro_hex2bin(std::uint8_t* bin, std::size_t bin_maxlen, const char* hex, std::size_t hex_len, const char* ignore,
                  const char** hex_end_p) noexcept;

}  // namespace velmora::crypto
