#pragma once

// Protected log data: a record body encrypted for one fixed recipient and written as a "[DATA]"
// block, "[DATA]" + the key-exchange packet (64 lowercase hex digits) + the secret box of the
// body (2 * (n + 36) lowercase hex digits). The recipient opens it with the responder side of
// the one-packet key exchange and its secret key (tools/logdata does).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::logging {

// The longest body a block holds. A longer one is not protected: it becomes "[DATA SAVE FAILED]"
// like a body without a key exchange, so that a reader can hold any block a writer makes (and a
// 32-bit program never needs several copies of a runaway text at once).
inline constexpr std::size_t max_protected_body_bytes = std::size_t{1} << 20;
// The longest block, "[DATA]" included: 6 + 64 + 2 * (1,048,576 + 36) = 2,097,294 characters.
inline constexpr std::size_t max_block_characters = 6 + 64 + 2 * (max_protected_body_bytes + 36);

// The recipient's public key compiled into the program: 64 hexadecimal digits.
extern const char recipient_public_key[];

// What a body becomes when no key exchange can be made; the body is then written nowhere.
inline constexpr std::string_view data_save_failed_text = "[DATA SAVE FAILED]";

// The "[DATA]" block of body for recipient_public_key, or "[DATA SAVE FAILED]" (no key exchange,
// no random bytes, or a body longer than max_protected_body_bytes). The key exchange
// runs at the first call and, once it has succeeded, never again in the process; a failed one is
// retried at the next call. Safe to call from any thread.
std::string protect_text(std::string_view body);

// One recipient's protection state: what protect_text uses for the compiled-in key. The random
// source (the operating system's unless given) supplies the ephemeral key and every iv.
class ProtectedData {
public:
    using RandomSource = bool (*)(void* out, std::size_t length);

    explicit ProtectedData(std::string_view recipient_public_key_hex, RandomSource random = nullptr);
    ~ProtectedData();
    ProtectedData(const ProtectedData&) = delete;
    ProtectedData& operator=(const ProtectedData&) = delete;

    // The block for body, or "[DATA SAVE FAILED]" (as protect_text); runs the key exchange when it
    // is not done.
    std::string protect(std::string_view body);

    // Runs the key exchange unless it is done; true when it is done.
    bool key_exchange();

private:
    static constexpr std::size_t key_bytes = 32;

    std::string recipient_hex_;
    RandomSource random_;
    std::mutex exchange_mutex_;
    // Set, with release order, only after packet1_, rx_ and tx_ are written; read with acquire.
    std::atomic<bool> key_exchange_done_{false};
    std::uint8_t packet1_[key_bytes] = {};
    std::uint8_t rx_[key_bytes] = {};  // the exchange's receive key; blocks do not use it
    std::uint8_t tx_[key_bytes] = {};
};

}  // namespace velmora::logging
