#pragma once

// GF(2^255 - 19) in radix 2^25.5 for targets without a 64x64->128 multiply: ten signed 32-bit
// limbs of 26 and 25 bits alternately, value = sum of v[i] * 2^ceil(25.5 i). Every product is a
// 32x32->64 multiply. x25519.cpp runs its whole ladder on it on such targets; on 32-bit x86 with
// SSE2 (the i686 Windows program) it does the reading, inversion and encoding around the paired
// ladder of field25519_sse2.h.
//
// Limb bounds, which the ladder keeps: the outputs of mul, sq, mul_small and from_bytes are
// "reduced" (|v[i]| at most about 2^25 for even i and 2^24 for odd i, after the rounding carries);
// add and sub of two reduced elements do not carry and at most double that, and every input of
// mul, sq and mul_small is one of these, so each 19- or 38-fold multiple still fits 32 bits and
// every column sum fits 64. No operation branches or indexes memory on limb values; carries are
// arithmetic shifts (defined for negative values since C++20).

#include <cstdint>

namespace velmora::crypto::field {

struct fe {
    std::int32_t v[10];
};

inline constexpr int limbs = 10;
inline constexpr int limb_bits[limbs] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};

inline constexpr fe one() noexcept { return fe{{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}}; }

inline constexpr fe zero() noexcept { return fe{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}; }

inline void add(fe& h, const fe& f, const fe& g) noexcept {
    for (int i = 0; i < 10; ++i) {
        h.v[i] = f.v[i] + g.v[i];
    }
}

inline void sub(fe& h, const fe& f, const fe& g) noexcept {
    for (int i = 0; i < 10; ++i) {
        h.v[i] = f.v[i] - g.v[i];
    }
}

namespace detail25 {

inline std::int64_t m(std::int32_t a, std::int32_t b) noexcept { return static_cast<std::int64_t>(a) * b; }

// Moves the rounded carry of limb h (width bits) into next: h keeps a value in
// [-2^(bits-1), 2^(bits-1)).
template <int bits>
inline void carry(std::int64_t& h, std::int64_t& next) noexcept {
    const std::int64_t c = (h + (std::int64_t{1} << (bits - 1))) >> bits;
    next += c;
    h -= c * (std::int64_t{1} << bits);
}

// Column sums to a reduced element. The order interleaves two carry chains (from limbs 0 and 4)
// so that no sum outgrows 64 bits before it is carried.
inline void reduce(fe& out, std::int64_t h0, std::int64_t h1, std::int64_t h2, std::int64_t h3, std::int64_t h4,
                   std::int64_t h5, std::int64_t h6, std::int64_t h7, std::int64_t h8, std::int64_t h9) noexcept {
    carry<26>(h0, h1);
    carry<26>(h4, h5);
    carry<25>(h1, h2);
    carry<25>(h5, h6);
    carry<26>(h2, h3);
    carry<26>(h6, h7);
    carry<25>(h3, h4);
    carry<25>(h7, h8);
    carry<26>(h4, h5);
    carry<26>(h8, h9);
    std::int64_t c9 = 0;
    carry<25>(h9, c9);
    h0 += 19 * c9;
    carry<26>(h0, h1);
    const std::int64_t h[10] = {h0, h1, h2, h3, h4, h5, h6, h7, h8, h9};
    for (int i = 0; i < 10; ++i) {
        out.v[i] = static_cast<std::int32_t>(h[i]);
    }
}

}  // namespace detail25

inline void mul(fe& h, const fe& f, const fe& g) noexcept {
    using detail25::m;
    const std::int32_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const std::int32_t f5 = f.v[5], f6 = f.v[6], f7 = f.v[7], f8 = f.v[8], f9 = f.v[9];
    const std::int32_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const std::int32_t g5 = g.v[5], g6 = g.v[6], g7 = g.v[7], g8 = g.v[8], g9 = g.v[9];
    // Products of two odd limbs land one bit above the limb they count for (2^26 * 2^25 is
    // 2^51, but 2^ceil(25.5 i) * 2^ceil(25.5 j) is twice 2^ceil(25.5 (i + j)) for odd i, j):
    // hence the doubled odd limbs of f. Columns past limb 9 fold back as 2^255 = 19.
    const std::int32_t f1_2 = 2 * f1, f3_2 = 2 * f3, f5_2 = 2 * f5, f7_2 = 2 * f7, f9_2 = 2 * f9;
    const std::int32_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4, g5_19 = 19 * g5;
    const std::int32_t g6_19 = 19 * g6, g7_19 = 19 * g7, g8_19 = 19 * g8, g9_19 = 19 * g9;
    const std::int64_t h0 = m(f0, g0) + m(f1_2, g9_19) + m(f2, g8_19) + m(f3_2, g7_19) + m(f4, g6_19) + m(f5_2, g5_19) +
                            m(f6, g4_19) + m(f7_2, g3_19) + m(f8, g2_19) + m(f9_2, g1_19);
    const std::int64_t h1 = m(f0, g1) + m(f1, g0) + m(f2, g9_19) + m(f3, g8_19) + m(f4, g7_19) + m(f5, g6_19) +
                            m(f6, g5_19) + m(f7, g4_19) + m(f8, g3_19) + m(f9, g2_19);
    const std::int64_t h2 = m(f0, g2) + m(f1_2, g1) + m(f2, g0) + m(f3_2, g9_19) + m(f4, g8_19) + m(f5_2, g7_19) +
                            m(f6, g6_19) + m(f7_2, g5_19) + m(f8, g4_19) + m(f9_2, g3_19);
    const std::int64_t h3 = m(f0, g3) + m(f1, g2) + m(f2, g1) + m(f3, g0) + m(f4, g9_19) + m(f5, g8_19) + m(f6, g7_19) +
                            m(f7, g6_19) + m(f8, g5_19) + m(f9, g4_19);
    const std::int64_t h4 = m(f0, g4) + m(f1_2, g3) + m(f2, g2) + m(f3_2, g1) + m(f4, g0) + m(f5_2, g9_19) +
                            m(f6, g8_19) + m(f7_2, g7_19) + m(f8, g6_19) + m(f9_2, g5_19);
    const std::int64_t h5 = m(f0, g5) + m(f1, g4) + m(f2, g3) + m(f3, g2) + m(f4, g1) + m(f5, g0) + m(f6, g9_19) +
                            m(f7, g8_19) + m(f8, g7_19) + m(f9, g6_19);
    const std::int64_t h6 = m(f0, g6) + m(f1_2, g5) + m(f2, g4) + m(f3_2, g3) + m(f4, g2) + m(f5_2, g1) + m(f6, g0) +
                            m(f7_2, g9_19) + m(f8, g8_19) + m(f9_2, g7_19);
    const std::int64_t h7 = m(f0, g7) + m(f1, g6) + m(f2, g5) + m(f3, g4) + m(f4, g3) + m(f5, g2) + m(f6, g1) +
                            m(f7, g0) + m(f8, g9_19) + m(f9, g8_19);
    const std::int64_t h8 = m(f0, g8) + m(f1_2, g7) + m(f2, g6) + m(f3_2, g5) + m(f4, g4) + m(f5_2, g3) + m(f6, g2) +
                            m(f7_2, g1) + m(f8, g0) + m(f9_2, g9_19);
    const std::int64_t h9 = m(f0, g9) + m(f1, g8) + m(f2, g7) + m(f3, g6) + m(f4, g5) + m(f5, g4) + m(f6, g3) +
                            m(f7, g2) + m(f8, g1) + m(f9, g0);
    detail25::reduce(h, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

inline void sq(fe& h, const fe& f) noexcept {
    using detail25::m;
    const std::int32_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const std::int32_t f5 = f.v[5], f6 = f.v[6], f7 = f.v[7], f8 = f.v[8], f9 = f.v[9];
    // As in mul, with each cross product f_i f_j (i < j) counted once and doubled.
    const std::int32_t f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3;
    const std::int32_t f4_2 = 2 * f4, f5_2 = 2 * f5, f6_2 = 2 * f6, f7_2 = 2 * f7;
    const std::int32_t f5_38 = 38 * f5, f6_19 = 19 * f6, f7_38 = 38 * f7, f8_19 = 19 * f8, f9_38 = 38 * f9;
    const std::int64_t h0 =
        m(f0, f0) + m(f1_2, f9_38) + m(f2_2, f8_19) + m(f3_2, f7_38) + m(f4_2, f6_19) + m(f5, f5_38);
    const std::int64_t h1 = m(f0_2, f1) + m(f2, f9_38) + m(f3_2, f8_19) + m(f4, f7_38) + m(f5_2, f6_19);
    const std::int64_t h2 = m(f0_2, f2) + m(f1_2, f1) + m(f3_2, f9_38) + m(f4_2, f8_19) + m(f5_2, f7_38) + m(f6, f6_19);
    const std::int64_t h3 = m(f0_2, f3) + m(f1_2, f2) + m(f4, f9_38) + m(f5_2, f8_19) + m(f6, f7_38);
    const std::int64_t h4 = m(f0_2, f4) + m(f1_2, f3_2) + m(f2, f2) + m(f5_2, f9_38) + m(f6_2, f8_19) + m(f7, f7_38);
    const std::int64_t h5 = m(f0_2, f5) + m(f1_2, f4) + m(f2_2, f3) + m(f6, f9_38) + m(f7_2, f8_19);
    const std::int64_t h6 = m(f0_2, f6) + m(f1_2, f5_2) + m(f2_2, f4) + m(f3_2, f3) + m(f7_2, f9_38) + m(f8, f8_19);
    const std::int64_t h7 = m(f0_2, f7) + m(f1_2, f6) + m(f2_2, f5) + m(f3_2, f4) + m(f8, f9_38);
    const std::int64_t h8 = m(f0_2, f8) + m(f1_2, f7_2) + m(f2_2, f6) + m(f3_2, f5_2) + m(f4, f4) + m(f9, f9_38);
    const std::int64_t h9 = m(f0_2, f9) + m(f1_2, f8) + m(f2_2, f7) + m(f3_2, f6) + m(f4_2, f5);
    detail25::reduce(h, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

// h = f * n for a small public constant n (below 2^20).
inline void mul_small(fe& h, const fe& f, std::uint32_t n) noexcept {
    const std::int64_t k = n;
    detail25::reduce(h, f.v[0] * k, f.v[1] * k, f.v[2] * k, f.v[3] * k, f.v[4] * k, f.v[5] * k, f.v[6] * k, f.v[7] * k,
                     f.v[8] * k, f.v[9] * k);
}

// Swaps f and g when bit is 1, leaves them when it is 0 (bit is 0 or 1).
inline void cswap(fe& f, fe& g, std::uint64_t bit) noexcept {
    const std::int32_t mask = -static_cast<std::int32_t>(bit);
    for (int i = 0; i < 10; ++i) {
        const std::int32_t t = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= t;
        g.v[i] ^= t;
    }
}

// Fully reduced limbs of a reduced element: the value mod p, every limb in [0, 2^limb_bits[i]).
inline void canonical(fe& h) noexcept {
    std::int64_t v[10];
    for (int i = 0; i < 10; ++i) {
        v[i] = h.v[i];
    }
    // q = floor(value / p), which is -1, 0 or 1 for a reduced element. It equals
    // floor((value + 19 q) / 2^255), the carry out of bit 255, computed limb by limb; the q
    // inside is estimated from the top limb (rounded), which is close enough not to change it.
    std::int64_t q = (19 * v[9] + (std::int64_t{1} << 24)) >> 25;
    for (int i = 0; i < 10; ++i) {
        q = (v[i] + q) >> limb_bits[i];
    }
    // value - q p = value + 19 q - q 2^255: add 19 q, carry exactly (floor carries, so every limb
    // ends non-negative), and drop the carry out of bit 255, which is exactly q.
    v[0] += 19 * q;
    for (int i = 0; i < 9; ++i) {
        const std::int64_t c = v[i] >> limb_bits[i];
        v[i + 1] += c;
        v[i] -= c * (std::int64_t{1} << limb_bits[i]);
    }
    v[9] &= (std::int64_t{1} << 25) - 1;
    for (int i = 0; i < 10; ++i) {
        h.v[i] = static_cast<std::int32_t>(v[i]);
    }
}

// Limb access for x25519.cpp's byte conversions: limb i holds limb_bits[i] bits of the number.
inline void set_limb(fe& h, int i, std::uint64_t bits) noexcept { h.v[i] = static_cast<std::int32_t>(bits); }

inline std::uint64_t limb_value(const fe& h, int i) noexcept { return static_cast<std::uint32_t>(h.v[i]); }

}  // namespace velmora::crypto::field
