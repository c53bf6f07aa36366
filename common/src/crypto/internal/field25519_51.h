#pragma once

// GF(2^255 - 19) in radix 2^51 for targets with a 64x64->128 multiply (x86-64 and other 64-bit
// gcc/clang targets): five unsigned 64-bit limbs, value = sum of v[i] * 2^(51 i). x25519.cpp
// includes exactly one of the field headers.
//
// Limb bounds, which the ladder keeps: the outputs of mul, sq, mul_small and from_bytes are
// "reduced" (every limb below 2^51 + 2^15); add of two reduced elements and sub of two reduced
// elements (which adds 2p first, so nothing underflows) stay below 2^53, and every input of mul,
// sq and mul_small is one of these. No operation branches or indexes memory on limb values.

#include <cstdint>

namespace velmora::crypto::field {

using u64 = std::uint64_t;
// __extension__: the 128-bit type is a gcc/clang extension, which -Wpedantic would reject.
__extension__ typedef unsigned __int128 u128;

struct fe {
    u64 v[5];
};

inline constexpr int limbs = 5;
inline constexpr int limb_bits[limbs] = {51, 51, 51, 51, 51};
inline constexpr u64 mask51 = (u64{1} << 51) - 1;

inline constexpr fe one() noexcept { return fe{{1, 0, 0, 0, 0}}; }

inline constexpr fe zero() noexcept { return fe{{0, 0, 0, 0, 0}}; }

inline void add(fe& h, const fe& f, const fe& g) noexcept {
    for (int i = 0; i < 5; ++i) {
        h.v[i] = f.v[i] + g.v[i];
    }
}

// h = f - g + 2p, so every limb stays positive.
inline void sub(fe& h, const fe& f, const fe& g) noexcept {
    constexpr u64 two_p0 = 0xfffffffffffdaULL;  // 2 * (2^51 - 19)
    constexpr u64 two_pi = 0xffffffffffffeULL;  // 2 * (2^51 - 1)
    h.v[0] = f.v[0] + two_p0 - g.v[0];
    for (int i = 1; i < 5; ++i) {
        h.v[i] = f.v[i] + two_pi - g.v[i];
    }
}

// Carries five 128-bit column sums into a reduced element; 2^255 = 19 folds the top carry.
inline void carry_wide(fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) noexcept {
    r1 += static_cast<u64>(r0 >> 51);
    r2 += static_cast<u64>(r1 >> 51);
    r3 += static_cast<u64>(r2 >> 51);
    r4 += static_cast<u64>(r3 >> 51);
    u64 h0 = (static_cast<u64>(r0) & mask51) + 19 * static_cast<u64>(r4 >> 51);
    u64 h1 = (static_cast<u64>(r1) & mask51) + (h0 >> 51);
    h.v[0] = h0 & mask51;
    h.v[1] = h1;
    h.v[2] = static_cast<u64>(r2) & mask51;
    h.v[3] = static_cast<u64>(r3) & mask51;
    h.v[4] = static_cast<u64>(r4) & mask51;
}

inline void mul(fe& h, const fe& f, const fe& g) noexcept {
    const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const u64 g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
    const u128 r0 = u128{f0} * g0 + u128{f1} * g4_19 + u128{f2} * g3_19 + u128{f3} * g2_19 + u128{f4} * g1_19;
    const u128 r1 = u128{f0} * g1 + u128{f1} * g0 + u128{f2} * g4_19 + u128{f3} * g3_19 + u128{f4} * g2_19;
    const u128 r2 = u128{f0} * g2 + u128{f1} * g1 + u128{f2} * g0 + u128{f3} * g4_19 + u128{f4} * g3_19;
    const u128 r3 = u128{f0} * g3 + u128{f1} * g2 + u128{f2} * g1 + u128{f3} * g0 + u128{f4} * g4_19;
    const u128 r4 = u128{f0} * g4 + u128{f1} * g3 + u128{f2} * g2 + u128{f3} * g1 + u128{f4} * g0;
    carry_wide(h, r0, r1, r2, r3, r4);
}

inline void sq(fe& h, const fe& f) noexcept {
    const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const u64 f0_2 = 2 * f0, f1_2 = 2 * f1;
    const u64 f3_19 = 19 * f3, f3_38 = 38 * f3, f4_19 = 19 * f4, f4_38 = 38 * f4;
    const u128 r0 = u128{f0} * f0 + u128{f1} * f4_38 + u128{f2} * f3_38;
    const u128 r1 = u128{f0_2} * f1 + u128{f2} * f4_38 + u128{f3} * f3_19;
    const u128 r2 = u128{f0_2} * f2 + u128{f1} * f1 + u128{f3} * f4_38;
    const u128 r3 = u128{f0_2} * f3 + u128{f1_2} * f2 + u128{f4} * f4_19;
    const u128 r4 = u128{f0_2} * f4 + u128{f1_2} * f3 + u128{f2} * f2;
    carry_wide(h, r0, r1, r2, r3, r4);
}

// h = f * n for a small public constant n (below 2^20).
inline void mul_small(fe& h, const fe& f, std::uint32_t n) noexcept {
    carry_wide(h, u128{f.v[0]} * n, u128{f.v[1]} * n, u128{f.v[2]} * n, u128{f.v[3]} * n, u128{f.v[4]} * n);
}

// Swaps f and g when bit is 1, leaves them when it is 0 (bit is 0 or 1).
inline void cswap(fe& f, fe& g, u64 bit) noexcept {
    const u64 mask = 0 - bit;
    for (int i = 0; i < 5; ++i) {
        const u64 t = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= t;
        g.v[i] ^= t;
    }
}

// Fully reduced limbs: the value mod p, every limb below 2^51.
inline void canonical(fe& h) noexcept {
    // Two carry passes bring every limb below 2^51 and the value below 2^255 + 19 * 2^4.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            h.v[i + 1] += h.v[i] >> 51;
            h.v[i] &= mask51;
        }
        h.v[0] += 19 * (h.v[4] >> 51);
        h.v[4] &= mask51;
    }
    // q = 1 exactly when the value is at least p: then adding 19 carries out of bit 255.
    u64 q = (h.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) {
        q = (h.v[i] + q) >> 51;
    }
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= mask51;
    }
    h.v[4] &= mask51;
}

// Limb access for x25519.cpp's byte conversions: limb i holds limb_bits[i] bits of the number.
inline void set_limb(fe& h, int i, u64 bits) noexcept { h.v[i] = bits; }

inline u64 limb_value(const fe& h, int i) noexcept { return h.v[i]; }

}  // namespace velmora::crypto::field
