#pragma once

// Two elements of GF(2^255 - 19) side by side, for the SSE2 ladder of 32-bit x86 (the i686
// Windows build): radix 2^25.5 as in field25519_25.h, but with unsigned limbs, and limb i of
// both elements in one 128-bit register (element 0 in the low 64-bit lane, element 1 in the
// high one). One pmuludq makes the 32x32->64 products of both lanes, so the ladder's paired
// operations (two products, two squares) cost about one scalar operation each. Only x25519.cpp
// includes it.
//
// Limb bounds, which the ladder keeps: the outputs of mul, sq and mul_small are "reduced"
// (limbs below 2^26 for even i, below 2^25 + 2^18 for odd i). add of two reduced elements stays
// below 2^27; sub adds 2p first (limbs 2^27 - 2 and 2^26 - 2, above any reduced limb, so nothing
// wraps) and stays below 3 * 2^26. Every input of mul, sq and mul_small is one of these, so each
// 19- or 38-fold multiple of a limb fits the 32 bits pmuludq reads, and every column sum stays
// below 2^63. Limbs are held in the low 32 bits of each 64-bit lane; the high bits are zero.
// Nothing branches or indexes memory on limb values.

#include <emmintrin.h>

#include <cstdint>

namespace velmora::crypto::field2 {

struct fe2 {
    __m128i v[10];
};

inline constexpr int limb_bits[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};

// Limbs a[i] in the low lane and b[i] in the high one (each limb below 2^32).
inline fe2 pack(const std::uint32_t a[10], const std::uint32_t b[10]) noexcept {
    fe2 h;
    for (int i = 0; i < 10; ++i) {
        h.v[i] = _mm_set_epi32(0, static_cast<int>(b[i]), 0, static_cast<int>(a[i]));
    }
    return h;
}

// The limbs of one lane (0 low, 1 high).
inline void unpack(std::uint32_t out[10], const fe2& f, int lane) noexcept {
    for (int i = 0; i < 10; ++i) {
        const __m128i x = lane == 0 ? f.v[i] : _mm_unpackhi_epi64(f.v[i], f.v[i]);
        out[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
    }
}

inline void add(fe2& h, const fe2& f, const fe2& g) noexcept {
    for (int i = 0; i < 10; ++i) {
        h.v[i] = _mm_add_epi64(f.v[i], g.v[i]);
    }
}

// h = f - g + 2p.
inline void sub(fe2& h, const fe2& f, const fe2& g) noexcept {
    const __m128i two_p0 = _mm_set1_epi64x(2 * ((std::int64_t{1} << 26) - 19));
    const __m128i two_p_even = _mm_set1_epi64x(2 * ((std::int64_t{1} << 26) - 1));
    const __m128i two_p_odd = _mm_set1_epi64x(2 * ((std::int64_t{1} << 25) - 1));
    for (int i = 0; i < 10; ++i) {
        const __m128i two_p = i == 0 ? two_p0 : (i & 1) ? two_p_odd : two_p_even;
        h.v[i] = _mm_sub_epi64(_mm_add_epi64(f.v[i], two_p), g.v[i]);
    }
}

// The two lanes exchanged.
inline void swap_lanes(fe2& h, const fe2& f) noexcept {
    for (int i = 0; i < 10; ++i) {
        h.v[i] = _mm_shuffle_epi32(f.v[i], 0x4e);
    }
}

// h = (low lane of f, low lane of g).
inline void low_lanes(fe2& h, const fe2& f, const fe2& g) noexcept {
    for (int i = 0; i < 10; ++i) {
        h.v[i] = _mm_unpacklo_epi64(f.v[i], g.v[i]);
    }
}

// For (x, y) in the two lanes: (x + y, x - y).
inline void sum_difference(fe2& h, const fe2& f) noexcept {
    fe2 swapped, sum, difference;
    swap_lanes(swapped, f);
    add(sum, f, swapped);
    sub(difference, f, swapped);
    low_lanes(h, sum, difference);
}

// Swaps f and g when mask is all ones, leaves them when it is zero.
inline void cswap(fe2& f, fe2& g, __m128i mask) noexcept {
    for (int i = 0; i < 10; ++i) {
        const __m128i t = _mm_and_si128(mask, _mm_xor_si128(f.v[i], g.v[i]));
        f.v[i] = _mm_xor_si128(f.v[i], t);
        g.v[i] = _mm_xor_si128(g.v[i], t);
    }
}

inline __m128i times19(__m128i x) noexcept {
    // x + 2x + 16x: x may exceed 32 bits here (a carry out of the top limb).
    return _mm_add_epi64(_mm_add_epi64(x, _mm_slli_epi64(x, 1)), _mm_slli_epi64(x, 4));
}

// Column sums (each below 2^63) to a reduced element. Two carry chains (from limbs 0 and 4) are
// interleaved, which shortens the dependency chain.
inline void reduce(fe2& out, __m128i h[10]) noexcept {
    const __m128i mask26 = _mm_set1_epi64x((std::int64_t{1} << 26) - 1);
    const __m128i mask25 = _mm_set1_epi64x((std::int64_t{1} << 25) - 1);
    const auto carry = [&](int i) {
        const int bits = limb_bits[i];
        const __m128i c = _mm_srli_epi64(h[i], bits);
        h[i] = _mm_and_si128(h[i], bits == 26 ? mask26 : mask25);
        if (i == 9) {
            h[0] = _mm_add_epi64(h[0], times19(c));
        } else {
            h[i + 1] = _mm_add_epi64(h[i + 1], c);
        }
    };
    carry(0);
    carry(4);
    carry(1);
    carry(5);
    carry(2);
    carry(6);
    carry(3);
    carry(7);
    carry(4);
    carry(8);
    carry(9);
    carry(0);
    for (int i = 0; i < 10; ++i) {
        out.v[i] = h[i];
    }
}

// The multiples of g a product reads: g19[j] = 19 g[j] (for j >= 1).
struct multiples {
    __m128i g[10];
    __m128i g19[10];
};

inline void prepare(multiples& m, const fe2& g) noexcept {
    const __m128i nineteen = _mm_set1_epi64x(19);
    m.g[0] = g.v[0];
    m.g19[0] = g.v[0];
    for (int j = 1; j < 10; ++j) {
        m.g[j] = g.v[j];
        m.g19[j] = _mm_mul_epu32(g.v[j], nineteen);
    }
}

// h = f * g with g's multiples made beforehand (a constant factor of the ladder is prepared once).
inline void mul(fe2& h, const fe2& f, const multiples& g) noexcept {
    // A product of two odd limbs lands one bit above the limb it counts for (2^ceil(25.5 i) *
    // 2^ceil(25.5 j) is twice 2^ceil(25.5 (i + j)) for odd i, j): hence the doubled odd limbs
    // of f. Columns past limb 9 fold back as 2^255 = 19.
    __m128i f2[10];
    for (int i = 1; i < 10; i += 2) {
        f2[i] = _mm_add_epi64(f.v[i], f.v[i]);
    }
    __m128i col[10];
#pragma GCC unroll 10
    for (int k = 0; k < 10; ++k) {
        __m128i sum = _mm_mul_epu32(f.v[0], g.g[k]);
#pragma GCC unroll 10
        for (int i = 1; i < 10; ++i) {
            const int j = (k + 10 - i) % 10;
            const __m128i a = ((i & 1) && (j & 1)) ? f2[i] : f.v[i];
            const __m128i b = i > k ? g.g19[j] : g.g[j];
            sum = _mm_add_epi64(sum, _mm_mul_epu32(a, b));
        }
        col[k] = sum;
    }
    reduce(h, col);
}

inline void mul(fe2& h, const fe2& f, const fe2& g) noexcept {
    multiples m;
    prepare(m, g);
    mul(h, f, m);
}

inline void sq(fe2& h, const fe2& f) noexcept {
    // As in mul, with each cross product f_i f_j (i < j) counted once and doubled. Columns past
    // limb 9 only take limbs j >= 5, so only those need their 19- and 38-fold multiples.
    const __m128i nineteen = _mm_set1_epi64x(19);
    const __m128i thirty_eight = _mm_set1_epi64x(38);
    __m128i f2[10], f19[10];
    for (int i = 0; i < 10; ++i) {
        f2[i] = _mm_add_epi64(f.v[i], f.v[i]);
    }
    for (int j = 5; j < 10; ++j) {
        f19[j] = _mm_mul_epu32(f.v[j], (j & 1) ? thirty_eight : nineteen);
    }
    __m128i col[10];
#pragma GCC unroll 10
    for (int k = 0; k < 10; ++k) {
        __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 10
        for (int i = 0; i < 10; ++i) {
            const int j = (k + 10 - i) % 10;
            if (j < i) {
                continue;
            }
            const bool cross = i < j;
            const bool both_odd = (i & 1) && (j & 1);
            __m128i a, b;
            if (i + j >= 10) {
                // 19 f_j, or 38 f_j for odd j: that 2 is the odd-odd doubling when i is odd
                // too, and the cross doubling when i is even (then i < j).
                a = (cross && (both_odd || (j & 1) == 0)) ? f2[i] : f.v[i];
                b = f19[j];
            } else if (cross && both_odd) {
                a = f2[i];
                b = f2[j];
            } else if (cross || both_odd) {
                a = f2[i];
                b = f.v[j];
            } else {
                a = f.v[i];
                b = f.v[j];
            }
            sum = _mm_add_epi64(sum, _mm_mul_epu32(a, b));
        }
        col[k] = sum;
    }
    reduce(h, col);
}

// h = f * n, lane by lane, for small public constants n (each below 2^17) in the lanes of n.
inline void mul_small(fe2& h, const fe2& f, __m128i n) noexcept {
    __m128i col[10];
    for (int i = 0; i < 10; ++i) {
        col[i] = _mm_mul_epu32(f.v[i], n);
    }
    reduce(h, col);
}

}  // namespace velmora::crypto::field2
