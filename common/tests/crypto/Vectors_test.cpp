// Every entry of the reference vectors (made with libhydrogen) against this implementation.

#include "TestHelpers.h"

#include "velmora/crypto/hydrogen_detail.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace velmora::crypto {
namespace {

using testing::bytes;
using testing::from_hex;
using testing::to_hex;

// Parsed once, at the first call, and shared by the tests through the static. A parse error is
// therefore reported once, in the test that happens to call first. ADD_FAILURE is used because the
// lambda returns a value, which rules out ASSERT.
const Json::Value& vectors() {
    static const Json::Value root = [] {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        const char* text = testing::vectors_json;
        if (!reader->parse(text, text + std::strlen(text), &value, &errors)) {
            ADD_FAILURE() << "vectors do not parse: " << errors;
        }
        return value;
    }();
    return root;
}

// A missing name in a const Json::Value gives a null value, and looping over that would pass
// without checking anything. The check for emptiness turns a misspelt or missing section into a
// failure.
const Json::Value& section(const char* name) {
    const Json::Value& s = vectors()[name];
    EXPECT_FALSE(s.empty()) << name;
    return s;
}

// An 8-byte context from its ASCII text.
std::string context(const Json::Value& entry) {
    // The crypto functions take the context without a length, so its size has to be checked here.
    std::string c = entry["context"].asString();
    EXPECT_EQ(c.size(), hydro_hash_CONTEXTBYTES);
    return c;
}

TEST(Vectors, GimliPermutation) {
    for (const Json::Value& entry : section("gimli_core_u8")) {
        SCOPED_TRACE(entry["state_in"].asString());
        bytes state = from_hex(entry["state_in"].asString());
        // The permutation works in place on a block of fixed size, so a shorter vector must stop
        // the test before the call writes past its end.
        ASSERT_EQ(state.size(), detail::gimli_BLOCKBYTES);
        detail::gimli_core_u8(state.data(), static_cast<std::uint8_t>(entry["tag"].asUInt()));
        EXPECT_EQ(to_hex(state), entry["state_out"].asString());
    }
}

TEST(Vectors, KeyedHash) {
    for (const Json::Value& entry : section("hash")) {
        const bytes message = from_hex(entry["message"].asString());
        const std::size_t out_len = entry["out_len"].asUInt();
        SCOPED_TRACE("message of " + std::to_string(message.size()) + " bytes, out_len " + std::to_string(out_len) +
                     (entry["key"].isNull() ? ", no key" : ", keyed"));
        // Stays empty when the entry's key is null; the call below then passes a null pointer,
        // which selects the hash without a key.
        bytes key;
        if (!entry["key"].isNull()) {
            key = from_hex(entry["key"].asString());
            ASSERT_EQ(key.size(), hydro_hash_KEYBYTES);
        }
        bytes out(out_len);
        // The string returned by context() is a temporary, but it lives until the end of the full
        // expression, so its c_str() stays valid throughout the call.
        ASSERT_EQ(hydro_hash_hash(out.data(), out.size(), message.data(), message.size(), context(entry).c_str(),
                                  key.empty() ? nullptr : key.data()),
                  0);
        EXPECT_EQ(to_hex(out), entry["digest"].asString());
    }
}

TEST(Vectors, KeyDerivation) {
    for (const Json::Value& entry : section("kdf_derive_from_key")) {
        SCOPED_TRACE("subkey id " + entry["subkey_id"].asString());
        const bytes key = from_hex(entry["key"].asString());
        bytes subkey(entry["subkey_len"].asUInt());
        // The id is a 64-bit number, hence asUInt64: JsonCpp's asUInt throws for a value above
        // 4294967295.
        ASSERT_EQ(hydro_kdf_derive_from_key(subkey.data(), subkey.size(), entry["subkey_id"].asUInt64(),
                                            context(entry).c_str(), key.data()),
                  0);
        EXPECT_EQ(to_hex(subkey), entry["subkey"].asString());
    }
}

TEST(Vectors, X25519) {
    for (const Json::Value& entry : section("x25519")) {
        SCOPED_TRACE(entry["what"].asString());
        const bytes scalar = from_hex(entry["scalar"].asString());
        const bytes u = from_hex(entry["u"].asString());
        // Filled with 0xaa so that the expected output must have been written by the call, also
        // for an entry whose expected result is a failure.
        bytes out(hydro_x25519_BYTES, 0xaa);
        // The return value comes from the entry as well, so one loop covers successful and failing
        // points.
        EXPECT_EQ(hydro_x25519_scalarmult(out.data(), scalar.data(), u.data()), entry["result"].asInt());
        EXPECT_EQ(to_hex(out), entry["out"].asString());
    }
}

TEST(Vectors, KeyExchangeBothSides) {
    for (const Json::Value& entry : section("kx_n")) {
        SCOPED_TRACE(entry["packet1"].asString());
        const hydro_kx_keypair recipient = testing::keypair_from_secret_hex(entry["recipient_secret_key"].asString());
        // The file gives both halves of the pair; deriving the public one from the secret one also
        // checks the multiplication of the base point.
        EXPECT_EQ(to_hex(recipient.pk, sizeof recipient.pk), entry["recipient_public_key"].asString());
        const bytes ephemeral = from_hex(entry["ephemeral_secret_key"].asString());

        hydro_kx_session_keypair initiator;
        std::uint8_t packet1[hydro_kx_N_PACKET1BYTES];
        // The ordinary hydro_kx_n_1 draws its ephemeral key at random and could not reproduce a
        // stored packet; this variant takes the key from the entry.
        ASSERT_EQ(detail::hydro_kx_n_1_with_ephemeral(&initiator, packet1, nullptr, recipient.pk, ephemeral.data()), 0);
        EXPECT_EQ(to_hex(packet1, sizeof packet1), entry["packet1"].asString());
        EXPECT_EQ(to_hex(initiator.rx, sizeof initiator.rx), entry["initiator_rx"].asString());
        EXPECT_EQ(to_hex(initiator.tx, sizeof initiator.tx), entry["initiator_tx"].asString());

        hydro_kx_session_keypair responder;
        // The responder gets the packet from the file and not the one just built, so a mistake on
        // the initiator's side cannot be cancelled out by the same mistake here.
        const bytes received = from_hex(entry["packet1"].asString());
        ASSERT_EQ(hydro_kx_n_2(&responder, received.data(), nullptr, &recipient), 0);
        EXPECT_EQ(to_hex(responder.rx, sizeof responder.rx), entry["responder_rx"].asString());
        EXPECT_EQ(to_hex(responder.tx, sizeof responder.tx), entry["responder_tx"].asString());
    }
}

TEST(Vectors, SecretBoxWithFixedIv) {
    for (const Json::Value& entry : section("secretbox_encrypt_iv")) {
        const bytes message = from_hex(entry["message"].asString());
        SCOPED_TRACE("message of " + std::to_string(message.size()) + " bytes");
        const bytes key = from_hex(entry["key"].asString());
        const bytes iv = from_hex(entry["iv"].asString());
        // The iv is passed on as a bare pointer, so its length must be right before the call.
        ASSERT_EQ(iv.size(), hydro_secretbox_IVBYTES);
        const std::uint64_t msg_id = entry["msg_id"].asUInt64();

        bytes box(message.size() + hydro_secretbox_HEADERBYTES);
        // The iv comes from the entry, which makes the ciphertext repeatable and lets it be
        // compared byte for byte.
        detail::hydro_secretbox_encrypt_with_iv(box.data(), message.data(), message.size(), msg_id,
                                                context(entry).c_str(), key.data(), iv.data());
        EXPECT_EQ(to_hex(box), entry["ciphertext"].asString());

        // Decrypts the stored ciphertext and not the box made above, so opening is tested even
        // when encryption gives something else.
        const bytes expected = from_hex(entry["ciphertext"].asString());
        bytes opened(message.size(), 0xaa);
        ASSERT_EQ(hydro_secretbox_decrypt(opened.data(), expected.data(), expected.size(), msg_id,
                                          context(entry).c_str(), key.data()),
                  0);
        EXPECT_EQ(opened, message);
    }
}

TEST(Vectors, DataBlocksOpenWithTheRecipientKey) {
    // This entry is an object holding a key pair and a list, so it is not fetched through
    // section(); the list gets its own check for emptiness below.
    const Json::Value& blocks = vectors()["data_blocks"];
    const hydro_kx_keypair recipient = testing::keypair_from_secret_hex(blocks["recipient_secret_key"].asString());
    EXPECT_EQ(to_hex(recipient.pk, sizeof recipient.pk), blocks["recipient_public_key"].asString());
    ASSERT_FALSE(blocks["blocks"].empty());
    // The marker and the packet, 70 characters. The stored blocks come from a single exchange, so
    // they all have to start like the first.
    const std::string first_packet = blocks["blocks"][0]["block"].asString().substr(0, 6 + 64);
    for (const Json::Value& entry : blocks["blocks"]) {
        const std::string block = entry["block"].asString();
        const bytes body = from_hex(entry["body_hex"].asString());
        SCOPED_TRACE("body of " + std::to_string(body.size()) + " bytes");
        // The length rule for blocks: 142 characters plus two for each body byte, so 10 bytes give
        // 162.
        EXPECT_EQ(block.size(), 142 + 2 * body.size());
        EXPECT_EQ(block.substr(0, 6 + 64), first_packet);
        const std::optional<std::string> opened = testing::open_block(block, recipient);
        // ASSERT, because the next line reads the optional's value and must not run when the block
        // did not open.
        ASSERT_TRUE(opened.has_value());
        // Built from the iterators so that zero bytes in the body are kept and compared.
        EXPECT_EQ(*opened, std::string(body.begin(), body.end()));
    }
}

}  // namespace
}  // namespace velmora::crypto
