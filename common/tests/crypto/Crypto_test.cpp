// Behaviour beyond the reference vectors: failures, tampering, reduction of u, hexadecimal.

#include "TestHelpers.h"

#include "velmora/crypto/hydrogen_detail.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace velmora::crypto {
namespace {

using testing::bytes;
using testing::from_hex;
using testing::to_hex;

// Thirty-two bytes rising by 3 from 0x42 to 0x9f. No two are equal, so a skipped or swapped byte
// would give a different key.
const bytes box_key = from_hex("4245484b4e5154575a5d606366696c6f7275787b7e8184878a8d909396999c9f");

// The box is the header followed by as many bytes as the message has. The context goes in as a
// bare pointer without a length, so ctx must have eight characters, as "Launcher" does. EXPECT is
// used because the ASSERT macros need a function that returns void.
bytes seal(const std::string& message, std::uint64_t msg_id = 0, const char* ctx = "Launcher") {
    bytes box(message.size() + hydro_secretbox_HEADERBYTES);
    EXPECT_EQ(hydro_secretbox_encrypt(box.data(), message.data(), message.size(), msg_id, ctx, box_key.data()), 0);
    return box;
}

TEST(SecretBox, RoundTripsAndDrawsAFreshIvEachTime) {
    // Empty, a single byte, then one below, at and one above a 16-byte block, and a long message
    // of whole blocks.
    for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
        SCOPED_TRACE(size);
        std::string message(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // The factor 7 is odd, so the bytes repeat only after 256 positions: i = 36 gives 255,
            // and i = 37 gives 262, which is stored as 6. Blocks that were exchanged or repeated
            // would therefore show within such a stretch.
            message[i] = static_cast<char>(i * 7 + 3);
        }
        const bytes first = seal(message);
        const bytes second = seal(message);
        // Message, id, context and key are the same in both calls, so the random iv alone makes
        // the boxes differ. This holds at size 0 too, where the box is just the header.
        EXPECT_NE(first, second);
        std::string opened(size, 'x');
        ASSERT_EQ(hydro_secretbox_decrypt(opened.data(), first.data(), first.size(), 0, "Launcher", box_key.data()), 0);
        EXPECT_EQ(opened, message);
    }
}

// The header is 36 bytes, a 20-byte siv and then a 16-byte mac, so the positions are the first and
// last byte of each part. The message has 33 characters, which makes the box 69 bytes and its last
// position 68.
TEST(SecretBox, AnyAlteredByteFailsAndClearsTheOutput) {
    const std::string message = "a body of thirty-three characters";
    const bytes box = seal(message);
    // One byte of the siv, of the mac, and of the first and last ciphertext bytes.
    for (const std::size_t position :
         {std::size_t{0}, std::size_t{19}, std::size_t{20}, std::size_t{35}, std::size_t{36}, box.size() - 1}) {
        SCOPED_TRACE(position);
        bytes altered = box;
        altered[position] ^= 0x01;
        // Filled with 'x' so that the zeros expected below must have been written by the failing
        // call.
        std::string opened(message.size(), 'x');
        EXPECT_EQ(hydro_secretbox_decrypt(opened.data(), altered.data(), altered.size(), 0, "Launcher", box_key.data()),
                  -1);
        EXPECT_EQ(opened, std::string(message.size(), '\0'));
    }
}

TEST(SecretBox, WrongIdContextKeyOrLengthFails) {
    const std::string message = "hello";
    const bytes box = seal(message, 7, "Launcher");
    bytes other_key = box_key;
    other_key[31] ^= 0x80;
    std::string opened(message.size(), 'x');
    // The control: with everything right the box opens, so each failure below comes from the one
    // argument that was changed.
    EXPECT_EQ(hydro_secretbox_decrypt(opened.data(), box.data(), box.size(), 7, "Launcher", box_key.data()), 0);
    EXPECT_EQ(hydro_secretbox_decrypt(opened.data(), box.data(), box.size(), 0, "Launcher", box_key.data()), -1);
    // Only the last of the eight context characters differs, which shows that the context counts
    // to its end. The altered key above does the same with the top bit of its last byte.
    EXPECT_EQ(hydro_secretbox_decrypt(opened.data(), box.data(), box.size(), 7, "Launchez", box_key.data()), -1);
    EXPECT_EQ(hydro_secretbox_decrypt(opened.data(), box.data(), box.size(), 7, "Launcher", other_key.data()), -1);
    // The box is 36 + 5 = 41 bytes. Cut to 40 it still has a full header and must fail
    // authentication; the 35 bytes of the next call are too short to hold a header at all.
    EXPECT_EQ(hydro_secretbox_decrypt(opened.data(), box.data(), box.size() - 1, 7, "Launcher", box_key.data()), -1);
    EXPECT_EQ(hydro_secretbox_decrypt(opened.data(), box.data(), hydro_secretbox_HEADERBYTES - 1, 7, "Launcher",
                                      box_key.data()),
              -1);
}

// The accepted range is 16 to 65535 bytes for the hash and for the key derivation alike. The loop
// takes lengths just outside both ends, and the two calls after it take one end each.
TEST(HashAndKdf, OutputLengthsOutsideTheRangeAreRefused) {
    std::array<std::uint8_t, 32> key{};
    // As large as the largest length tried, so a call that wrongly accepted 65536 would still
    // write inside the buffer.
    bytes out(65536);
    for (const std::size_t length : {0u, 15u, 65536u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(hydro_hash_hash(out.data(), length, "m", 1, "Launcher", nullptr), -1);
        EXPECT_EQ(hydro_kdf_derive_from_key(out.data(), length, 0, "hydro_kx", key.data()), -1);
    }
    EXPECT_EQ(hydro_hash_hash(out.data(), 65535, "m", 1, "Launcher", key.data()), 0);
    EXPECT_EQ(hydro_kdf_derive_from_key(out.data(), 16, 0, "hydro_kx", key.data()), 0);
}

TEST(X25519, UIsReducedModuloThePrimeAsAFull256BitNumber) {
    const bytes scalar = from_hex("01060b10151a1f24292e33383d42474c51565b60656a6f74797e83888d92979c");
    const std::string p = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";  // 2^255 - 19
    // Numbers are little-endian, so the low byte comes first: 0xed + 9 = 0xf6 with no carry turns
    // p into p + 9.
    const std::string p_plus_9 = "f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
    const std::string nine = "0900000000000000000000000000000000000000000000000000000000000000";
    std::uint8_t base[32];
    std::uint8_t out[32];
    // The base point has u = 9, so multiplying it gives the reference that both p + 9 and a plain
    // 9 must reproduce.
    ASSERT_EQ(hydro_x25519_scalarmult_base(base, scalar.data()), 0);
    EXPECT_EQ(hydro_x25519_scalarmult(out, scalar.data(), from_hex(p_plus_9).data()), 0);
    EXPECT_EQ(to_hex(out, 32), to_hex(base, 32));
    EXPECT_EQ(hydro_x25519_scalarmult(out, scalar.data(), from_hex(nine).data()), 0);
    EXPECT_EQ(to_hex(out, 32), to_hex(base, 32));
    // Low-order points, p itself (zero once reduced) among them, give zero: a failure.
    for (const std::string& u : {p, std::string("0100000000000000000000000000000000000000000000000000000000000000"),
                                 std::string("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")}) {
        SCOPED_TRACE(u);
        // The third value begins with 0xec, one less than the 0xed of p, and so is p - 1.
        EXPECT_EQ(hydro_x25519_scalarmult(out, scalar.data(), from_hex(u).data()), -1);
        // Before the first pass, out still holds the nonzero result of the multiplication by nine,
        // so these zeros must come from the failing call.
        EXPECT_EQ(to_hex(out, 32), std::string(64, '0'));
    }
}

// The exchange takes a single packet: the initiator needs nothing but the recipient's public key,
// and the responder works out the same keys from packet1 and its own pair. What one side sends
// with, the other receives with, so tx is compared with rx.
TEST(KeyExchange, InitiatorAndResponderAgree) {
    hydro_kx_keypair recipient;
    ASSERT_EQ(hydro_kx_keygen(&recipient), 0);
    std::uint8_t pk[32];
    ASSERT_EQ(hydro_x25519_scalarmult_base(pk, recipient.sk), 0);
    EXPECT_EQ(std::memcmp(pk, recipient.pk, 32), 0);

    hydro_kx_session_keypair initiator;
    hydro_kx_session_keypair responder;
    std::uint8_t packet1[hydro_kx_N_PACKET1BYTES];
    ASSERT_EQ(hydro_kx_n_1(&initiator, packet1, nullptr, recipient.pk), 0);
    ASSERT_EQ(hydro_kx_n_2(&responder, packet1, nullptr, &recipient), 0);
    EXPECT_EQ(to_hex(initiator.tx, 32), to_hex(responder.rx, 32));
    EXPECT_EQ(to_hex(initiator.rx, 32), to_hex(responder.tx, 32));
    // The two directions must not share a key.
    EXPECT_NE(to_hex(initiator.tx, 32), to_hex(initiator.rx, 32));

    // A second exchange draws another ephemeral key.
    std::uint8_t packet1_again[hydro_kx_N_PACKET1BYTES];
    // This overwrites the initiator's session keys, so it has to come after they were compared
    // with the responder's.
    ASSERT_EQ(hydro_kx_n_1(&initiator, packet1_again, nullptr, recipient.pk), 0);
    EXPECT_NE(to_hex(packet1, 32), to_hex(packet1_again, 32));
}

TEST(KeyExchange, LowOrderPeerKeyOrPreSharedKeyFailsWithClearedKeys) {
    hydro_kx_keypair recipient;
    ASSERT_EQ(hydro_kx_keygen(&recipient), 0);
    const std::uint8_t zero[32] = {};
    const std::uint8_t psk[hydro_kx_PSKBYTES] = {1};
    std::uint8_t packet1[hydro_kx_N_PACKET1BYTES];
    hydro_kx_session_keypair keys;

    // A nonzero fill, so that the zeros checked next prove that the failing call cleared both
    // keys.
    std::memset(&keys, 0xaa, sizeof keys);
    EXPECT_EQ(hydro_kx_n_1(&keys, packet1, nullptr, zero), -1);
    EXPECT_EQ(to_hex(keys.tx, 32), std::string(64, '0'));
    EXPECT_EQ(to_hex(keys.rx, 32), std::string(64, '0'));

    // The recipient's key is usable here, so the pre-shared key is the one reason left for the
    // refusal.
    EXPECT_EQ(hydro_kx_n_1(&keys, packet1, psk, recipient.pk), -1);
    // The zero array now serves as the packet, so the responder meets u = 0 as the initiator's
    // public key.
    EXPECT_EQ(hydro_kx_n_2(&keys, zero, nullptr, &recipient), -1);
    EXPECT_EQ(to_hex(keys.rx, 32), std::string(64, '0'));
    // Makes a valid packet first; otherwise the refusal on the next line could be blamed on the
    // packet and not on the pre-shared key.
    ASSERT_EQ(hydro_kx_n_1(&keys, packet1, nullptr, recipient.pk), 0);
    EXPECT_EQ(hydro_kx_n_2(&keys, packet1, psk, &recipient), -1);
}

TEST(Hex, EncodesLowercaseAndRefusesASmallBuffer) {
    bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    std::string expected;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
        // The high half of the byte comes first: 0x1f is written as "1f".
        expected += digits[i >> 4];
        expected += digits[i & 15];
    }
    // 256 bytes give 512 digits, and the terminator makes 513. A capacity of 512 is therefore
    // refused with a null pointer, while no input at all still needs one character for the
    // terminator.
    char text[513];
    ASSERT_EQ(hydro_bin2hex(text, sizeof text, all.data(), all.size()), text);
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(hydro_bin2hex(text, 512, all.data(), all.size()), nullptr);
    EXPECT_EQ(hydro_bin2hex(text, 1, all.data(), 0), text);
    EXPECT_EQ(text[0], '\0');
}

// A result of 0 or more is the number of bytes written. Without an end pointer the whole text has
// to be consumed, so a stray character is an error; with one, decoding may stop early and report
// where.
TEST(Hex, DecodesWithIgnoreSetEndPointerAndLimits) {
    struct Case {
        const char* text;
        std::size_t capacity;
        const char* ignore;
        bool with_end;
        int result;
        const char* bytes_hex;  // what was written, when result >= 0
        std::ptrdiff_t end;     // where reading stopped, when with_end
    };
    const Case cases[] = {
        {"", 4, nullptr, false, 0, "", 0},
        {"00ff7F", 4, nullptr, false, 3, "00ff7f", 0},
        {"aBcD", 2, nullptr, false, 2, "abcd", 0},
        {"abcdef", 2, nullptr, false, -1, nullptr, 0},  // does not fit
        {"abc", 4, nullptr, false, -1, nullptr, 0},     // half a byte left over
        {"abc", 4, nullptr, true, -1, nullptr, 2},      // ... the lone digit is not consumed
        {"ab cd", 4, nullptr, false, -1, nullptr, 0},   // stopped before the end, no end pointer
        {"ab cd", 4, nullptr, true, 1, "ab", 2},        // ... with one
        {"ab cd:ef", 4, " :", false, 3, "abcdef", 0},   // ignore set between bytes
        {"a b", 4, " ", false, -1, nullptr, 0},         // ... but not inside a byte
        {"abg", 4, nullptr, true, 1, "ab", 2},
        {"ab/:@G`g", 4, nullptr, true, 1, "ab", 2},  // neighbours of the digit ranges
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t out[8] = {};
        const char* end = nullptr;
        const int result =
            hydro_hex2bin(out, c.capacity, c.text, std::strlen(c.text), c.ignore, c.with_end ? &end : nullptr);
        EXPECT_EQ(result, c.result);
        if (c.result >= 0) {
            EXPECT_EQ(to_hex(out, static_cast<std::size_t>(c.result)), c.bytes_hex);
        }
        // Checked after failures too: "abc" gives -1, yet the end pointer stands at 2, behind the
        // last whole byte.
        if (c.with_end) {
            EXPECT_EQ(end - c.text, c.end);
        }
    }
    // Every character outside the 22 digits stops the reading.
    for (int ch = 1; ch < 256; ++ch) {
        // The leading 'a' needs a partner: a digit completes one byte, anything else leaves half a
        // byte and gives -1. Codes above 127 become negative where char is signed, so the decoder
        // meets those as well.
        const char text[3] = {'a', static_cast<char>(ch), '\0'};
        const bool digit = std::strchr("0123456789abcdefABCDEF", ch) != nullptr;
        std::uint8_t out[1];
        EXPECT_EQ(hydro_hex2bin(out, 1, text, 2, nullptr, nullptr), digit ? 1 : -1) << ch;
    }
}

TEST(Memory, MemzeroClearsAndEqualCompares) {
    std::uint8_t buffer[40];
    std::memset(buffer, 0x5a, sizeof buffer);
    hydro_memzero(buffer, sizeof buffer);
    EXPECT_EQ(to_hex(buffer, sizeof buffer), std::string(80, '0'));
    const std::uint8_t a[4] = {1, 2, 3, 4};
    const std::uint8_t b[4] = {1, 2, 3, 5};
    EXPECT_TRUE(hydro_equal(a, a, 4));
    EXPECT_FALSE(hydro_equal(a, b, 4));
    // The arrays differ at index 3, which a length of 3 does not reach.
    EXPECT_TRUE(hydro_equal(a, b, 3));
}

}  // namespace
}  // namespace velmora::crypto
