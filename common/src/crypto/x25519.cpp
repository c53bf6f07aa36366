// X25519 over GF(2^255 - 19): the Montgomery ladder of RFC 7748 on a field representation chosen
// at compile time for the target's widest cheap multiply: field25519_51.h with 64x64->128 bit
// products; on 32-bit x86 with SSE2 (the i686 Windows program) field25519_sse2.h, two 32x32->64
// products per instruction, with field25519_25.h around it; field25519_25.h alone elsewhere.
// Every step runs the same instructions whatever the secret bits are: the ladder swaps with
// masks, the field operations carry with shifts, and no branch or memory index depends on secret
// data.

#include "velmora/crypto/hydrogen.h"

// 32-bit x86 with SSE2 runs the ladder on field25519_sse2.h, two field operations at a time, and
// the rest (reading, inversion, encoding) on field25519_25.h. VELMORA_X25519_SSE2 selects that
// path on x86-64 too (the tests do, so the sanitizer builds check it); VELMORA_X25519_RADIX_25
// selects the scalar radix-2^25.5 field alone.
#if defined(VELMORA_X25519_SSE2) || \
    (defined(__SSE2__) && !defined(__SIZEOF_INT128__) && !defined(VELMORA_X25519_RADIX_25))
#define VELMORA_X25519_PAIRED 1
#include "internal/field25519_25.h"
#include "internal/field25519_sse2.h"
#elif defined(__SIZEOF_INT128__) && !defined(VELMORA_X25519_RADIX_25)
#include "internal/field25519_51.h"
#else
#include "internal/field25519_25.h"
#endif

#include <cstring>
#include <initializer_list>

namespace velmora::crypto {
namespace {

using field::fe;

// Reads all 256 bits: bit 255 is part of the number and folds back as 2^255 = 19 (mod p).
void from_bytes(fe& h, const std::uint8_t in[32]) noexcept {
    std::uint64_t window = 0;
    int have = 0;
    int next = 0;
    for (int i = 0; i < field::limbs; ++i) {
        const int bits = field::limb_bits[i];
        while (have < bits) {
            window |= static_cast<std::uint64_t>(in[next++]) << have;
            have += 8;
        }
        field::set_limb(h, i, window & ((std::uint64_t{1} << bits) - 1));
        window >>= bits;
        have -= bits;
    }
    // What is left of the window is bit 255.
    field::fe top = field::zero();
    field::set_limb(top, 0, 19 * window);
    field::add(h, h, top);
    // Raw limbs use their full width; one carry pass gives them the bounds of a product.
    field::mul_small(h, h, 1);
}

// Canonical little-endian encoding of the value mod p.
void to_bytes(std::uint8_t out[32], const fe& f) noexcept {
    fe h = f;
    field::canonical(h);
    std::uint64_t window = 0;
    int have = 0;
    int next = 0;
    for (int i = 0; i < field::limbs; ++i) {
        window |= field::limb_value(h, i) << have;
        have += field::limb_bits[i];
        while (have >= 8) {
            out[next++] = static_cast<std::uint8_t>(window);
            window >>= 8;
            have -= 8;
        }
    }
    // The last 7 bits.
    out[next] = static_cast<std::uint8_t>(window);
    hydro_memzero(&h, sizeof h);
}

// The inversion's field operations. On the paired path the scalar field only reads, inverts and
// encodes, once per call, so its products stay out of line there: that keeps the program small.
#if VELMORA_X25519_PAIRED
[[gnu::noinline]] void scalar_mul(fe& h, const fe& f, const fe& g) noexcept { field::mul(h, f, g); }

[[gnu::noinline]] void scalar_sq(fe& h, const fe& f) noexcept { field::sq(h, f); }
#else
inline void scalar_mul(fe& h, const fe& f, const fe& g) noexcept { field::mul(h, f, g); }

inline void scalar_sq(fe& h, const fe& f) noexcept { field::sq(h, f); }
#endif

void sq_times(fe& h, const fe& f, int times) noexcept {
    scalar_sq(h, f);
    for (int i = 1; i < times; ++i) {
        scalar_sq(h, h);
    }
}

// h = z^(p - 2) = z^(2^255 - 21), the inverse of z (0 for 0), by the usual chain of 254
// squarings and 11 multiplications. Kept out of the flattened ladder: it runs once, and inlined
// there it would only make the program larger.
[[gnu::noinline]] void invert(fe& h, const fe& z) noexcept {
    fe z2, z9, z11, t, z_5_0, z_10_0, z_20_0, z_50_0, z_100_0;
    scalar_sq(z2, z);          // 2
    sq_times(t, z2, 2);        // 8
    scalar_mul(z9, t, z);      // 9
    scalar_mul(z11, z9, z2);   // 11
    scalar_sq(t, z11);         // 22
    scalar_mul(z_5_0, t, z9);  // 2^5 - 1
    sq_times(t, z_5_0, 5);
    scalar_mul(z_10_0, t, z_5_0);  // 2^10 - 1
    sq_times(t, z_10_0, 10);
    scalar_mul(z_20_0, t, z_10_0);  // 2^20 - 1
    sq_times(t, z_20_0, 20);
    scalar_mul(t, t, z_20_0);  // 2^40 - 1
    sq_times(t, t, 10);
    scalar_mul(z_50_0, t, z_10_0);  // 2^50 - 1
    sq_times(t, z_50_0, 50);
    scalar_mul(z_100_0, t, z_50_0);  // 2^100 - 1
    sq_times(t, z_100_0, 100);
    scalar_mul(t, t, z_100_0);  // 2^200 - 1
    sq_times(t, t, 50);
    scalar_mul(t, t, z_50_0);  // 2^250 - 1
    sq_times(t, t, 5);
    scalar_mul(h, t, z11);  // 2^255 - 32 + 11
    for (fe* e : {&z2, &z9, &z11, &t, &z_5_0, &z_10_0, &z_20_0, &z_50_0, &z_100_0}) {
        hydro_memzero(e, sizeof *e);
    }
}

void clamp(std::uint8_t k[32], const std::uint8_t scalar[32]) noexcept {
    std::memcpy(k, scalar, 32);
    k[0] &= 0xf8;
    k[31] = static_cast<std::uint8_t>((k[31] & 0x7f) | 0x40);
}

#if VELMORA_X25519_PAIRED
// The ladder with its paired operations in the two lanes of field2::fe2: the state is
// (x2, z2) and (x3, z3), and each step makes (DA, CB), (AA, BB), the squares of (DA + CB, DA - CB)
// and the products (AA BB, E (BB + 121666 E)) two at a time; z3's product by x1 shares its
// operation with x3's product by 1. With base_point, u is 9 and that product is by the small
// constants (1, 9) (a public fact about the call, not about the secret). Flattened: every field
// operation is inlined into the step.
[[gnu::flatten]] void ladder(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t u[32],
                             bool base_point) noexcept {
    using field2::fe2;
    std::uint8_t k[32];
    clamp(k, scalar);

    fe x1;
    from_bytes(x1, u);
    field::canonical(x1);
    std::uint32_t x1_limbs[10];
    for (int i = 0; i < 10; ++i) {
        x1_limbs[i] = static_cast<std::uint32_t>(field::limb_value(x1, i));
    }
    static constexpr std::uint32_t one_limbs[10] = {1};
    static constexpr std::uint32_t zero_limbs[10] = {};
    fe2 s2 = field2::pack(one_limbs, zero_limbs);  // (x2, z2)
    fe2 s3 = field2::pack(x1_limbs, one_limbs);    // (x3, z3)
    field2::multiples one_x1;
    field2::prepare(one_x1, field2::pack(one_limbs, x1_limbs));
    const __m128i one_nine = _mm_set_epi32(0, 9, 0, 1);
    const __m128i k121666 = _mm_set_epi32(0, 0, 0, 121666);
    fe2 ab, cd, dc, dacb, aabb, t, e, aae, bbt;
    // (x2, z2) and (x3, z3) are swapped only when the scalar bit differs from the previous one,
    // which leaves the pair for bit t in the order the step expects.
    std::uint64_t swap = 0;
    for (int i = 254; i >= 0; --i) {
        const std::uint64_t bit = (k[i >> 3] >> (i & 7)) & 1u;
        swap ^= bit;
        field2::cswap(s2, s3, _mm_set1_epi32(-static_cast<int>(swap)));
        swap = bit;

        field2::sum_difference(ab, s2);  // (A, B)
        field2::sum_difference(cd, s3);  // (C, D)
        field2::swap_lanes(dc, cd);
        field2::mul(dacb, dc, ab);
        field2::sq(aabb, ab);
        field2::sum_difference(t, dacb);
        field2::sq(t, t);
        if (base_point) {
            field2::mul_small(s3, t, one_nine);
        } else {
            field2::mul(s3, t, one_x1);
        }
        // E = AA - BB and then BB + 121666 E in the low lanes (the high lanes are not used).
        field2::swap_lanes(t, aabb);  // (BB, AA)
        field2::sub(e, aabb, t);
        field2::low_lanes(aae, aabb, e);
        field2::mul_small(e, e, k121666);
        field2::add(e, e, t);
        field2::low_lanes(bbt, t, e);
        // z2 = E (BB + 121666 E), which equals RFC 7748's E (AA + 121665 E) since AA = BB + E.
        field2::mul(s2, aae, bbt);
    }
    field2::cswap(s2, s3, _mm_set1_epi32(-static_cast<int>(swap)));

    std::uint32_t limbs[2][10];
    field2::unpack(limbs[0], s2, 0);
    field2::unpack(limbs[1], s2, 1);
    fe x2, z2;
    for (int i = 0; i < 10; ++i) {
        field::set_limb(x2, i, limbs[0][i]);
        field::set_limb(z2, i, limbs[1][i]);
    }
    // The scalar field's own bounds (rounded, signed limbs).
    field::mul_small(x2, x2, 1);
    field::mul_small(z2, z2, 1);
    invert(z2, z2);
    scalar_mul(x2, x2, z2);
    to_bytes(out, x2);

    hydro_memzero(k, sizeof k);
    hydro_memzero(limbs, sizeof limbs);
    hydro_memzero(x1_limbs, sizeof x1_limbs);
    for (fe* f : {&x1, &x2, &z2}) {
        hydro_memzero(f, sizeof *f);
    }
    for (fe2* f : {&s2, &s3, &ab, &cd, &dc, &dacb, &aabb, &t, &e, &aae, &bbt}) {
        hydro_memzero(f, sizeof *f);
    }
    hydro_memzero(&one_x1, sizeof one_x1);
}
#else
// With base_point, u is 9 and the product by x1 in every step is a product by the small
// constant 9 (a public fact about the call, not about the secret). Flattened: every field
// operation is inlined into the step. One copy serves both kinds of call, which keeps the
// program small.
[[gnu::flatten]] void ladder(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t u[32],
                             bool base_point) noexcept {
    std::uint8_t k[32];
    clamp(k, scalar);

    fe x1;
    from_bytes(x1, u);
    fe x2 = field::one();
    fe z2 = field::zero();
    fe x3 = x1;
    fe z3 = field::one();
    fe a, aa, b, bb, e, c, d, da, cb;
    // (x2, z2) and (x3, z3) are swapped only when the scalar bit differs from the previous one,
    // which leaves the pair for bit t in the order the step expects.
    std::uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const std::uint64_t bit = (k[t >> 3] >> (t & 7)) & 1u;
        swap ^= bit;
        field::cswap(x2, x3, swap);
        field::cswap(z2, z3, swap);
        swap = bit;

        field::add(a, x2, z2);
        field::sub(b, x2, z2);
        field::add(c, x3, z3);
        field::sub(d, x3, z3);
        field::mul(da, d, a);
        field::mul(cb, c, b);
        field::sq(aa, a);
        field::sq(bb, b);
        field::add(x3, da, cb);
        field::sq(x3, x3);
        field::sub(z3, da, cb);
        field::sq(z3, z3);
        if (base_point) {
            field::mul_small(z3, z3, 9);
        } else {
            field::mul(z3, z3, x1);
        }
        field::mul(x2, aa, bb);
        field::sub(e, aa, bb);
        // z2 = E (BB + 121666 E), which equals RFC 7748's E (AA + 121665 E) since AA = BB + E.
        field::mul_small(z2, e, 121666);
        field::add(z2, z2, bb);
        field::mul(z2, z2, e);
    }
    field::cswap(x2, x3, swap);
    field::cswap(z2, z3, swap);

    invert(z2, z2);
    field::mul(x2, x2, z2);
    to_bytes(out, x2);

    hydro_memzero(k, sizeof k);
    for (fe* f : {&x1, &x2, &z2, &x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb}) {
        hydro_memzero(f, sizeof *f);
    }
}
#endif

int scalarmult(std::uint8_t out[hydro_x25519_BYTES], const std::uint8_t scalar[hydro_x25519_SECRETKEYBYTES],
               const std::uint8_t u[hydro_x25519_PUBLICKEYBYTES], bool base_point) noexcept {
    std::uint8_t result[hydro_x25519_BYTES];
    ladder(result, scalar, u, base_point);
    unsigned int any = 0;
    for (std::size_t i = 0; i < sizeof result; ++i) {
        any |= result[i];
    }
    std::memcpy(out, result, sizeof result);
    hydro_memzero(result, sizeof result);
    // -1 exactly when every byte is zero, computed without a branch on the bytes.
    return -static_cast<int>(((any - 1u) >> 8) & 1u);
}

}  // namespace

int hydro_x25519_scalarmult(std::uint8_t out[hydro_x25519_BYTES],
                            const std::uint8_t scalar[hydro_x25519_SECRETKEYBYTES],
                            const std::uint8_t u[hydro_x25519_PUBLICKEYBYTES]) noexcept {
    return scalarmult(out, scalar, u, false);
}

int hydro_x25519_scalarmult_base(std::uint8_t pk[hydro_x25519_PUBLICKEYBYTES],
                                 const std::uint8_t sk[hydro_x25519_SECRETKEYBYTES]) noexcept {
    static constexpr std::uint8_t base_point[hydro_x25519_PUBLICKEYBYTES] = {9};
    return scalarmult(pk, sk, base_point, true);
}

}  // namespace velmora::crypto
