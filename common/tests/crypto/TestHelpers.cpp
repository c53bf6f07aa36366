/*
 * Turns bytes into hexadecimal text and back, builds key pairs, and opens encrypted "[DATA]"
 * blocks for the crypto tests. Opening a block takes off the marker, decodes the rest, derives the
 * session keys from the packet at the front and decrypts the box behind it with the receive key.
 * Bad input to the decoder or the key builder throws, while a bad block gives nullopt.
 */
#include "TestHelpers.h"

#include <stdexcept>

namespace velmora::crypto::testing {

bytes from_hex(std::string_view hex) {
    bytes out(hex.size() / 2);
    // The parity is tested first because halving drops an odd digit: "abc" has room for one byte
    // only.
    if (hex.size() % 2 != 0 || hydro_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, nullptr) !=
                                   static_cast<int>(out.size())) {
        throw std::invalid_argument("not hexadecimal: " + std::string(hex));
    }
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    // One character more for the terminating zero that hydro_bin2hex writes; pop_back takes it off
    // again.
    std::string text(2 * size + 1, '\0');
    hydro_bin2hex(text.data(), text.size(), data, size);
    text.pop_back();
    return text;
}

hydro_kx_keypair keypair_from_secret_hex(std::string_view secret_hex) {
    hydro_kx_keypair kp{};
    const bytes sk = from_hex(secret_hex);
    if (sk.size() != sizeof kp.sk) {
        throw std::invalid_argument("a secret key is 32 bytes");
    }
    std::copy(sk.begin(), sk.end(), kp.sk);
    if (hydro_x25519_scalarmult_base(kp.pk, kp.sk) != 0) {
        throw std::invalid_argument("unusable secret key");
    }
    return kp;
}

std::optional<std::string> open_block(std::string_view block, const hydro_kx_keypair& recipient) {
    constexpr std::string_view marker = "[DATA]";
    if (block.substr(0, marker.size()) != marker) {
        return std::nullopt;
    }
    block.remove_prefix(marker.size());
    // 68 bytes, or 136 digits, is a block with an empty body. Anything shorter would make the body
    // size below wrap around.
    if (block.size() < 2 * (hydro_kx_N_PACKET1BYTES + hydro_secretbox_HEADERBYTES) || block.size() % 2 != 0) {
        return std::nullopt;
    }
    bytes raw;
    try {
        raw = from_hex(block);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    hydro_kx_session_keypair keys;
    if (hydro_kx_n_2(&keys, raw.data(), nullptr, &recipient) != 0) {
        return std::nullopt;
    }
    const std::uint8_t* box = raw.data() + hydro_kx_N_PACKET1BYTES;
    const std::size_t box_size = raw.size() - hydro_kx_N_PACKET1BYTES;
    std::string body(box_size - hydro_secretbox_HEADERBYTES, '\0');
    if (hydro_secretbox_decrypt(body.data(), box, box_size, 0, "Launcher", keys.rx) != 0) {
        return std::nullopt;
    }
    return body;
}

}  // namespace velmora::crypto::testing
