#include "velmora/protected_data/ProtectedData.h"

#include "velmora/crypto/hydrogen_detail.h"

#include <cstring>
#include <new>
#include <vector>

#ifndef VELMORA_RECIPIENT_PUBLIC_KEY_HEX
#error "VELMORA_RECIPIENT_PUBLIC_KEY_HEX must be defined by the build (VELMORA_RECIPIENT_PUBLIC_KEY)"
#endif

namespace velmora::logging {

const char recipient_public_key[] = VELMORA_RECIPIENT_PUBLIC_KEY_HEX;

namespace {

namespace crypto = velmora::crypto;

constexpr char block_context[crypto::hydro_secretbox_CONTEXTBYTES + 1] = "Launcher";
// Opening a block needs this same message id and context, so changing either makes existing blocks
// unreadable.
constexpr std::uint64_t block_msg_id = 0;
constexpr std::string_view block_marker = "[DATA]";

bool os_random(void* out, std::size_t length) { return crypto::random_bytes(out, length); }

}  // namespace

// The key text is copied but not checked here; a malformed one shows up as a failed key exchange.
ProtectedData::ProtectedData(std::string_view recipient_public_key_hex, RandomSource random)
    : recipient_hex_(recipient_public_key_hex), random_(random != nullptr ? random : &os_random) {}

ProtectedData::~ProtectedData() {
    crypto::hydro_memzero(rx_, sizeof rx_);
    crypto::hydro_memzero(tx_, sizeof tx_);
}

bool ProtectedData::key_exchange() {
    if (key_exchange_done_.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(exchange_mutex_);
    // Another thread may have finished the exchange while this one waited; the mutex already
    // orders its writes, so a relaxed load is enough.
    if (key_exchange_done_.load(std::memory_order_relaxed)) {
        return true;
    }
    std::uint8_t peer[crypto::hydro_kx_PUBLICKEYBYTES];
    // The decoded length must match exactly: 62 digits give 31 bytes and are refused.
    if (crypto::hydro_hex2bin(peer, sizeof peer, recipient_hex_.data(), recipient_hex_.size(), nullptr, nullptr) !=
        static_cast<int>(sizeof peer)) {
        return false;
    }
    std::uint8_t ephemeral_sk[crypto::hydro_kx_SECRETKEYBYTES];
    crypto::hydro_kx_session_keypair keys;
    std::uint8_t packet1[crypto::hydro_kx_N_PACKET1BYTES];
    bool ok = random_(ephemeral_sk, sizeof ephemeral_sk) &&
              crypto::detail::hydro_kx_n_1_with_ephemeral(&keys, packet1, nullptr, peer, ephemeral_sk) == 0;
    crypto::hydro_memzero(ephemeral_sk, sizeof ephemeral_sk);
    if (ok) {
        std::memcpy(packet1_, packet1, sizeof packet1_);
        std::memcpy(rx_, keys.rx, sizeof rx_);
        std::memcpy(tx_, keys.tx, sizeof tx_);
        key_exchange_done_.store(true, std::memory_order_release);
    }
    // Wiped on both paths, as the members now hold the only copy needed.
    crypto::hydro_memzero(&keys, sizeof keys);
    return ok;
}

std::string ProtectedData::protect(std::string_view body) {
    if (body.size() > max_protected_body_bytes || !key_exchange()) {
        return std::string(data_save_failed_text);
    }
    const std::size_t box_size = body.size() + crypto::hydro_secretbox_HEADERBYTES;
    std::vector<std::uint8_t> box(box_size);
    std::uint8_t iv[crypto::hydro_secretbox_IVBYTES];
    if (!random_(iv, sizeof iv)) {
        return std::string(data_save_failed_text);
    }
    crypto::detail::hydro_secretbox_encrypt_with_iv(box.data(), body.data(), body.size(), block_msg_id, block_context,
                                                    tx_, iv);

    // packet1 as 64 digits, then the box from character 64 on; each write ends with a zero.
    const std::size_t text_size = 2 * box_size + 2 * sizeof packet1_ + 1;
    std::string result(block_marker.size() + text_size, '\0');
    std::memcpy(result.data(), block_marker.data(), block_marker.size());
    char* text = result.data() + block_marker.size();
    crypto::hydro_bin2hex(text, text_size, packet1_, sizeof packet1_);
    crypto::hydro_bin2hex(text + 2 * sizeof packet1_, text_size - 2 * sizeof packet1_, box.data(), box_size);
    result.resize(result.size() - 1);  // the terminating zero
    return result;
}

std::string protect_text(std::string_view body) {
    // Never destroyed: records may still complete while static objects are being torn down.
    static ProtectedData* const state = new ProtectedData(recipient_public_key);
    return state->protect(body);
}

}  // namespace velmora::logging
