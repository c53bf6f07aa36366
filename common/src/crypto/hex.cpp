// Hexadecimal in both directions, for secret keys too. hydro_bin2hex has no branch and no table
// look-up on the bytes. hydro_hex2bin computes each digit's value without a table or a branch on
// the value, but it branches, per character, on whether the character is a hexadecimal digit
// (where reading stops); on a text of digits only, such as a key, every branch goes the same way
// whatever the digits are.

#include "velmora/crypto/hydrogen.h"

#include <cstring>

namespace velmora::crypto {

char* hydro_bin2hex(char* hex, std::size_t hex_maxlen, const std::uint8_t* bin, std::size_t bin_len) noexcept {
    if (bin_len >= (static_cast<std::size_t>(-1) - 1) / 2 || hex_maxlen < bin_len * 2 + 1) {
        return nullptr;
    }
    for (std::size_t i = 0; i < bin_len; ++i) {
        const unsigned int high = bin[i] >> 4;
        const unsigned int low = bin[i] & 0xfu;
        // n - 10 + 'a' is 87 + n; for n < 10 the subtraction n - 10 borrows and 39 comes off,
        // giving n + '0'.
        hex[2 * i] = static_cast<char>(87u + high - (((high - 10u) >> 8) & 39u));
        hex[2 * i + 1] = static_cast<char>(87u + low - (((low - 10u) >> 8) & 39u));
    }
    hex[bin_len * 2] = '\0';
    return hex;
}

int hydro_hex2bin(std::uint8_t* bin, std::size_t bin_maxlen, const char* hex, std::size_t hex_len, const char* ignore,
                  const char** hex_end_p) noexcept {
    std::size_t bin_pos = 0;
    std::size_t hex_pos = 0;
    bool failed = false;
    bool half = false;
    unsigned int accumulator = 0;

    while (hex_pos < hex_len) {
        const unsigned int c = static_cast<unsigned char>(hex[hex_pos]);
        const unsigned int num = c ^ 48u;                                              // '0'..'9' -> 0..9
        const unsigned int num_mask = (num - 10u) >> 8 & 0xffu;                        // 0xff when num < 10
        const unsigned int alpha = (c & ~32u) - 55u;                                   // 'A'..'F', 'a'..'f' -> 10..15
        const unsigned int alpha_mask = ((alpha - 10u) ^ (alpha - 16u)) >> 8 & 0xffu;  // 0xff when 10 <= alpha < 16
        if ((num_mask | alpha_mask) == 0) {
            if (ignore != nullptr && !half && std::strchr(ignore, static_cast<int>(c)) != nullptr && c != 0) {
                ++hex_pos;
                continue;
            }
            break;
        }
        const unsigned int value = (num_mask & num) | (alpha_mask & alpha);
        if (bin_pos >= bin_maxlen) {
            failed = true;
            break;
        }
        if (!half) {
            accumulator = value << 4;
        } else {
            bin[bin_pos++] = static_cast<std::uint8_t>(accumulator | value);
        }
        half = !half;
        ++hex_pos;
    }
    if (half) {
        // The lone digit is not consumed.
        --hex_pos;
        failed = true;
    }
    accumulator = 0;
    if (hex_end_p != nullptr) {
        *hex_end_p = hex + hex_pos;
    } else if (hex_pos != hex_len) {
        failed = true;
    }
    return failed ? -1 : static_cast<int>(bin_pos);
}

}  // namespace velmora::crypto
