#pragma once

#include "velmora/crypto/hydrogen.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::crypto::testing {

// fixtures/protected-data.json: the reference vectors made with libhydrogen.
extern const char* const vectors_json;
// fixtures/development-recipient.secret: the secret key of the default recipient key.
extern const char* const development_secret_key_hex;

using bytes = std::vector<std::uint8_t>;

// Throws std::invalid_argument for text that is not whole bytes of hexadecimal.
bytes from_hex(std::string_view hex);
std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

hydro_kx_keypair keypair_from_secret_hex(std::string_view secret_hex);

// Opens a whole "[DATA]" block with the recipient's key pair, as a reader does: the packet
// gives the session keys, the box opens with msg id 0 and context "Launcher" under the
// responder's rx. nullopt when the block is malformed or fails authentication.
std::optional<std::string> open_block(std::string_view block, const hydro_kx_keypair& recipient);

}  // namespace velmora::crypto::testing
