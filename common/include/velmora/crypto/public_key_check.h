#pragma once

// Whether 32 bytes can be a public key of the one-packet key exchange: the key a recipient holds
// the secret of, and the packet of a writer. That is the canonical encoding (little-endian, below
// 2^255 - 19) of the u-coordinate of a point on Curve25519 itself, not on its quadratic twist, and
// not a point of low order (whose key exchange gives the all-zero key and fails). Every key that
// keygen prints and every key-exchange packet a writer makes passes.
//
// Everything is a constant expression: the configure step compiles a check of the recipient key
// setting with these functions (cmake/VelmoraRecipientKeyCheck.cpp), and velmora-logdata calls
// them on the keys and packets it is given, so both refuse the same keys for the same reasons.
// The inputs are public, so nothing here needs to run in constant time.
//
// Field arithmetic in sixteen 16-bit limbs held in 64-bit integers, so that it also evaluates
// with compilers for 32-bit targets (no 128-bit integers).

#include <cstddef>
#include <cstdint>
#include <string_view>

// The reasons, as string literals for the configure step's static_assert messages.
#define VELMORA_PUBLIC_KEY_NOT_HEX "not 64 hexadecimal digits"
#define VELMORA_PUBLIC_KEY_NOT_CANONICAL "not a canonical key (a value of 2^255 - 19 or more)"
#define VELMORA_PUBLIC_KEY_LOW_ORDER "a point of low order, whose key exchange always fails"
#define VELMORA_PUBLIC_KEY_NOT_ON_CURVE "not a point of the curve (no secret key belongs to it)"

namespace velmora::crypto::public_key_check {

using std::int64_t;
using std::uint8_t;

struct Bytes {
    uint8_t b[32] = {};
};

struct Fe {
    int64_t v[16] = {};
};

constexpr int hex_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

constexpr bool is_hex_key(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (hex_value(c) < 0) {
            return false;
        }
    }
    return true;
}

// The 32 bytes of 64 hexadecimal digits (is_hex_key).
constexpr Bytes decode(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < 32; ++i) {
        out.b[i] = static_cast<uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
    }
    return out;
}

constexpr Fe unpack(const Bytes& n) {
    Fe o;
    for (int i = 0; i < 16; ++i) {
        o.v[i] = n.b[2 * i] + (static_cast<int64_t>(n.b[2 * i + 1]) << 8);
    }
    o.v[15] &= 0x7fff;
    return o;
}

constexpr void carry(Fe& o) {
    for (int i = 0; i < 16; ++i) {
        o.v[i] += int64_t{1} << 16;
        const int64_t c = o.v[i] >> 16;
        if (i < 15) {
            o.v[i + 1] += c - 1;
        } else {
            o.v[0] += 38 * (c - 1);
        }
        o.v[i] -= c * 65536;
    }
}

constexpr Fe add(const Fe& a, const Fe& b) {
    Fe o;
    for (int i = 0; i < 16; ++i) {
        o.v[i] = a.v[i] + b.v[i];
    }
    return o;
}

constexpr Fe mul(const Fe& a, const Fe& b) {
    int64_t t[31] = {};
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            t[i + j] += a.v[i] * b.v[j];
        }
    }
    for (int i = 0; i < 15; ++i) {
        t[i] += 38 * t[i + 16];  // 2^256 = 38 modulo 2^255 - 19
    }
    Fe o;
    for (int i = 0; i < 16; ++i) {
        o.v[i] = t[i];
    }
    carry(o);
    carry(o);
    return o;
}

// The canonical bytes of a field element (fully reduced below 2^255 - 19).
constexpr Bytes pack(const Fe& n) {
    Fe t = n;
    carry(t);
    carry(t);
    carry(t);
    for (int pass = 0; pass < 2; ++pass) {
        Fe m;
        m.v[0] = t.v[0] - 0xffed;
        for (int i = 1; i < 15; ++i) {
            m.v[i] = t.v[i] - 0xffff - ((m.v[i - 1] >> 16) & 1);
            m.v[i - 1] &= 0xffff;
        }
        m.v[15] = t.v[15] - 0x7fff - ((m.v[14] >> 16) & 1);
        const bool borrow = ((m.v[15] >> 16) & 1) != 0;
        m.v[14] &= 0xffff;
        if (!borrow) {
            t = m;
        }
    }
    Bytes o;
    for (int i = 0; i < 16; ++i) {
        o.b[2 * i] = static_cast<uint8_t>(t.v[i] & 0xff);
        o.b[2 * i + 1] = static_cast<uint8_t>((t.v[i] >> 8) & 0xff);
    }
    return o;
}

constexpr bool equal(const Bytes& a, const Bytes& b) {
    for (int i = 0; i < 32; ++i) {
        if (a.b[i] != b.b[i]) {
            return false;
        }
    }
    return true;
}

constexpr bool equal_hex(const Bytes& a, std::string_view hex) { return equal(a, decode(hex)); }

// Below 2^255 - 19 (with the top bit clear): what every key exchange writes.
constexpr bool canonical(const Bytes& key) { return (key.b[31] & 0x80) == 0 && equal(pack(unpack(key)), key); }

// u^3 + 486662 u^2 + u is a square (or zero) modulo p: Euler's criterion, the power (p - 1) / 2
// = 2^254 - 10, whose bits are 253..4 set and 3..0 = 0110.
constexpr bool on_curve(const Bytes& key) {
    const Fe u = unpack(key);
    Fe a;
    a.v[0] = 486662 & 0xffff;
    a.v[1] = 486662 >> 16;
    Fe one;
    one.v[0] = 1;
    const Fe f = mul(u, add(mul(u, add(u, a)), one));
    Fe r = one;
    for (int bit = 253; bit >= 0; --bit) {
        r = mul(r, r);
        if (bit >= 4 || bit == 2 || bit == 1) {
            r = mul(r, f);
        }
    }
    const Bytes chi = pack(r);
    Bytes zero;
    Bytes unit;
    unit.b[0] = 1;
    return equal(chi, zero) || equal(chi, unit);
}

// The u-coordinates of the points of order 1, 2, 4 and 8 (canonical encodings; the others are
// refused as not canonical).
constexpr bool low_order(const Bytes& key) {
    return equal_hex(key, "0000000000000000000000000000000000000000000000000000000000000000") ||
           equal_hex(key, "0100000000000000000000000000000000000000000000000000000000000000") ||
           equal_hex(key, "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f") ||
           equal_hex(key, "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800") ||
           equal_hex(key, "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157");
}

// Why key cannot be a public key, or null when it can.
constexpr const char* problem(const Bytes& key) {
    if (!canonical(key)) {
        return VELMORA_PUBLIC_KEY_NOT_CANONICAL;
    }
    if (low_order(key)) {
        return VELMORA_PUBLIC_KEY_LOW_ORDER;
    }
    if (!on_curve(key)) {
        return VELMORA_PUBLIC_KEY_NOT_ON_CURVE;
    }
    return nullptr;
}

}  // namespace velmora::crypto::public_key_check

namespace velmora::crypto {

// Why the 32 bytes of key cannot be a public key, or null when they can.
constexpr const char* public_key_problem(const std::uint8_t key[32]) {
    public_key_check::Bytes bytes;
    for (std::size_t i = 0; i < 32; ++i) {
        bytes.b[i] = key[i];
    }
    return public_key_check::problem(bytes);
}

// Why hex (the key as 64 hexadecimal digits of either case) cannot be a public key, or null when
// it can.
constexpr const char* public_key_problem(std::string_view hex) {
    if (!public_key_check::is_hex_key(hex)) {
        return VELMORA_PUBLIC_KEY_NOT_HEX;
    }
    return public_key_check::problem(public_key_check::decode(hex));
}

}  // namespace velmora::crypto
