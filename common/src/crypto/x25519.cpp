// X25519 over GF(2^255 - 19). A field element is sixteen signed 64-bit limbs of 16 bits each
// (value = sum of limb[i] * 2^(16 i)); 2^256 = 38 modulo p folds the top carry back into limb 0.
// Every step runs the same instructions whatever the secret bits are: the ladder swaps with masks,
// carries use arithmetic shifts, and no branch or memory index depends on secret data.

#include "crypto/hydrogen.h"

#include <cstring>

namespace velmora::crypto {
namespace {

using limb = std::int64_t;
using fe = limb[16];

void carry(fe o) noexcept
{
    for (int i = 0; i < 16; ++i) {
        const limb c = o[i] >> 16; // floor division: C++20 shifts negative values arithmetically
        o[i] -= c * 65536;
        if (i < 15) {
            o[i + 1] += c;
        } else {
            o[0] += 38 * c;
        }
    }
}

// Swaps p and q when bit is 1, leaves them when it is 0.
void cswap(fe p, fe q, limb bit) noexcept
{
    const limb mask = -bit;
    for (int i = 0; i < 16; ++i) {
        const limb t = mask & (p[i] ^ q[i]);
        p[i] ^= t;
        q[i] ^= t;
    }
}

void add(fe o, const fe a, const fe b) noexcept
{
    for (int i = 0; i < 16; ++i) {
        o[i] = a[i] + b[i];
    }
}

void sub(fe o, const fe a, const fe b) noexcept
{
    for (int i = 0; i < 16; ++i) {
        o[i] = a[i] - b[i];
    }
}

void mul(fe o, const fe a, const fe b) noexcept
{
    limb t[31] = {};
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            t[i + j] += a[i] * b[j];
        }
    }
    for (int i = 0; i < 15; ++i) {
        t[i] += 38 * t[i + 16];
    }
    for (int i = 0; i < 16; ++i) {
        o[i] = t[i];
    }
    carry(o);
    carry(o);
}

void square(fe o, const fe a) noexcept
{
    mul(o, a, a);
}

// o = a^(p - 2), the inverse of a (0 for 0).
void invert(fe o, const fe a) noexcept
{
    fe c;
    std::memcpy(c, a, sizeof c);
    for (int i = 253; i >= 0; --i) {
        square(c, c);
        if (i != 2 && i != 4) {
            mul(c, c, a);
        }
    }
    std::memcpy(o, c, sizeof c);
}

// Reads all 256 bits: the top bit is part of the number, which the arithmetic reduces mod p.
void unpack(fe o, const std::uint8_t in[32]) noexcept
{
    for (int i = 0; i < 16; ++i) {
        o[i] = static_cast<limb>(in[2 * i]) + (static_cast<limb>(in[2 * i + 1]) << 8);
    }
}

// Canonical encoding: fully carried, then p subtracted twice under masks.
void pack(std::uint8_t out[32], const fe n) noexcept
{
    fe t;
    fe m;
    std::memcpy(t, n, sizeof t);
    carry(t);
    carry(t);
    carry(t);
    for (int pass = 0; pass < 2; ++pass) {
        m[0] = t[0] - 0xffed;
        for (int i = 1; i < 15; ++i) {
            m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
            m[i - 1] &= 0xffff;
        }
        m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
        const limb borrow = (m[15] >> 16) & 1;
        m[14] &= 0xffff;
        cswap(t, m, 1 - borrow);
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>((t[i] >> 8) & 0xff);
    }
    hydro_memzero(t, sizeof t);
    hydro_memzero(m, sizeof m);
}

void ladder(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t u[32]) noexcept
{
    static constexpr fe a24 = {0xdb41, 1}; // 121665
    std::uint8_t z[32];
    std::memcpy(z, scalar, 32);
    z[0] &= 0xf8;
    z[31] = static_cast<std::uint8_t>((z[31] & 0x7f) | 0x40);

    fe x;
    fe a = {1};
    fe b;
    fe c = {};
    fe d = {1};
    fe e;
    fe f;
    unpack(x, u);
    std::memcpy(b, x, sizeof b);
    for (int i = 254; i >= 0; --i) {
        const limb bit = (z[i >> 3] >> (i & 7)) & 1;
        cswap(a, b, bit);
        cswap(c, d, bit);
        add(e, a, c);
        sub(a, a, c);
        add(c, b, d);
        sub(b, b, d);
        square(d, e);
        square(f, a);
        mul(a, c, a);
        mul(c, b, e);
        add(e, a, c);
        sub(a, a, c);
        square(b, a);
        sub(c, d, f);
        mul(a, c, a24);
        add(a, a, d);
        mul(c, c, a);
        mul(a, d, f);
        mul(d, b, x);
        square(b, e);
        cswap(a, b, bit);
        cswap(c, d, bit);
    }
    invert(c, c);
    mul(a, a, c);
    pack(out, a);

    hydro_memzero(z, sizeof z);
    hydro_memzero(x, sizeof x);
    hydro_memzero(a, sizeof a);
    hydro_memzero(b, sizeof b);
    hydro_memzero(c, sizeof c);
    hydro_memzero(d, sizeof d);
    hydro_memzero(e, sizeof e);
    hydro_memzero(f, sizeof f);
}

} // namespace

int hydro_x25519_scalarmult(std::uint8_t out[hydro_x25519_BYTES],
                            const std::uint8_t scalar[hydro_x25519_SECRETKEYBYTES],
                            const std::uint8_t u[hydro_x25519_PUBLICKEYBYTES]) noexcept
{
    std::uint8_t result[hydro_x25519_BYTES];
    ladder(result, scalar, u);
    unsigned int any = 0;
    for (std::size_t i = 0; i < sizeof result; ++i) {
        any |= result[i];
    }
    std::memcpy(out, result, sizeof result);
    hydro_memzero(result, sizeof result);
    // -1 exactly when every byte is zero, computed without a branch on the bytes.
    return -static_cast<int>(((any - 1u) >> 8) & 1u);
}

int hydro_x25519_scalarmult_base(std::uint8_t pk[hydro_x25519_PUBLICKEYBYTES],
                                 const std::uint8_t sk[hydro_x25519_SECRETKEYBYTES]) noexcept
{
    static constexpr std::uint8_t base_point[hydro_x25519_PUBLICKEYBYTES] = {9};
    return hydro_x25519_scalarmult(pk, sk, base_point);
}

} // namespace velmora::crypto
