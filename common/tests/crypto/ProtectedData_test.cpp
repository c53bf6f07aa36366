/*
 * Checks how log bodies become "[DATA]" blocks that the holder of the recipient's secret key can
 * open. The tests make a key pair, hand its public half to a ProtectedData as hexadecimal, and
 * open the blocks with the pair through open_block. A ProtectedData runs its key exchange at the
 * first call that succeeds and keeps it, so its later blocks begin with the same packet while the
 * encrypted part differs. CountingRandom replaces the random source where a test has to count
 * draws or make one fail; its counters are static and shared, so constructing one resets them. The
 * last test goes through protect_text and the compiled-in key instead.
 */
#include "velmora/protected_data/ProtectedData.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora::logging {
namespace {

namespace crypto = velmora::crypto;
using crypto::testing::open_block;
using crypto::testing::to_hex;

// The 32 bytes of the packet take 64 digits, so the encrypted box starts at character 70.
constexpr std::size_t prefix_size = 6 + 64;  // "[DATA]" and packet1

bool is_lowercase_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A new key pair for each object, so the tests do not depend on the compiled-in key. The
// constructor uses EXPECT because ASSERT returns from the function, which a constructor does not
// allow.
struct Recipient {
    crypto::hydro_kx_keypair keys{};
    std::string public_hex;
    Recipient() {
        EXPECT_EQ(crypto::hydro_kx_keygen(&keys), 0);
        public_hex = to_hex(keys.pk, sizeof keys.pk);
    }
};

// A random source that counts its calls by length and can be told to fail the next few.
struct CountingRandom {
    // Static because draw is handed over as a plain function pointer and has no object to keep
    // state in; atomic because several threads may call protect at once.
    static inline std::atomic<int> failures_left{0};
    static inline std::atomic<int> key_draws{0};
    static inline std::atomic<int> iv_draws{0};
    // A request for 32 bytes counts as an ephemeral key and any other length as an iv. Counting
    // comes before the failure check, so failed draws are included in the totals.
    static bool draw(void* out, std::size_t length) {
        (length == 32 ? key_draws : iv_draws).fetch_add(1);
        if (failures_left.load() > 0) {
            failures_left.fetch_sub(1);
            return false;
        }
        return crypto::random_bytes(out, length);
    }
    // Must run before the first protect of a test, or counts from an earlier test remain. The
    // recipient's own key generation does not go through draw and is not counted.
    CountingRandom() {
        failures_left = 0;
        key_draws = 0;
        iv_draws = 0;
    }
};

TEST(ProtectedData, BlockLayoutForBodiesOfEverySize) {
    Recipient recipient;
    ProtectedData data(recipient.public_hex);
    // The explicit length 12 keeps the leading zero byte, at which a plain C string would end. The
    // body also contains line breaks and the block marker itself, which must come back as ordinary
    // bytes.
    const std::string binary("\0\x01\xff\r\n[DATA]\x7f", 12);
    for (const std::string& body : {std::string(), std::string("x"), std::string(16, 'a'), std::string(17, 'b'), binary,
                                    std::string(4096, 'z')}) {
        SCOPED_TRACE(body.size());
        const std::string block = data.protect(body);
        // 6 characters of marker, 64 digits of packet and 72 digits for the 36-byte box header
        // make 142; each body byte adds two digits. A body of 17 bytes gives 176.
        ASSERT_EQ(block.size(), 142 + 2 * body.size());
        EXPECT_EQ(block.substr(0, 6), "[DATA]");
        EXPECT_TRUE(is_lowercase_hex(block.substr(6)));
        EXPECT_EQ(open_block(block, recipient.keys), body);
    }
}

// The longest body gives the longest block; one byte more is not protected at all.
TEST(ProtectedData, BodiesLongerThanABlockHoldsAreNotProtected) {
    Recipient recipient;
    ProtectedData data(recipient.public_hex);
    const std::string longest(max_protected_body_bytes, 's');
    const std::string block = data.protect(longest);
    EXPECT_EQ(block.size(), max_block_characters);
    EXPECT_EQ(open_block(block, recipient.keys), longest);
    EXPECT_EQ(data.protect(longest + "s"), data_save_failed_text);
    // A refused body leaves the object usable: the next short one is protected as usual.
    EXPECT_EQ(data.protect("short").size(), 142u + 2 * 5);
}

TEST(ProtectedData, BlocksOfOneRunShareThePacketAndNeverRepeatTheCiphertext) {
    Recipient recipient;
    ProtectedData data(recipient.public_hex);
    const std::string first = data.protect("same body");
    const std::string second = data.protect("same body");
    EXPECT_EQ(first.substr(0, prefix_size), second.substr(0, prefix_size));
    // The same body under the same session keys: the fresh iv is what makes the boxes differ.
    EXPECT_NE(first.substr(prefix_size), second.substr(prefix_size));
    EXPECT_EQ(open_block(second, recipient.keys), "same body");

    // Another run (another state) makes a new exchange.
    ProtectedData next_run(recipient.public_hex);
    EXPECT_NE(next_run.protect("same body").substr(0, prefix_size), first.substr(0, prefix_size));
}

TEST(ProtectedData, TheBodyAppearsNowhereInClear) {
    Recipient recipient;
    ProtectedData data(recipient.public_hex);
    const std::string body = "password=hunter2 token=abcdef0123456789";
    const std::string block = data.protect(body);
    EXPECT_EQ(block.find("hunter2"), std::string::npos);
    // "password=" has 9 characters, so these are the 7 bytes of "hunter2" as hexadecimal. This
    // would find a body that was merely encoded, which the search above cannot.
    EXPECT_EQ(block.find(to_hex(reinterpret_cast<const std::uint8_t*>(body.data()) + 9, 7)), std::string::npos);
}

TEST(ProtectedData, ExchangeRunsOnceAfterSuccess) {
    CountingRandom random;
    Recipient recipient;
    ProtectedData data(recipient.public_hex, &CountingRandom::draw);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(data.protect("b").size(), 144u);
    }
    // One key draw for the exchange, then one iv draw for each of the three blocks.
    EXPECT_EQ(CountingRandom::key_draws.load(), 1);
    EXPECT_EQ(CountingRandom::iv_draws.load(), 3);
}

TEST(ProtectedData, UnusableRecipientKeysGiveDataSaveFailedAndAreTriedAgain) {
    const std::string zero(64, '0');
    const char* const keys[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // u = 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1, order 4
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // u = p, zero once reduced
        "00000000000000000000000000000000000000000000000000000000000000",    // 62 digits
        "000000000000000000000000000000000000000000000000000000000000000x",  // not hexadecimal
    };
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        CountingRandom random;
        ProtectedData data(key, &CountingRandom::draw);
        EXPECT_EQ(data.protect("secret body"), "[DATA SAVE FAILED]");
        // An empty body gives the failure text too, so a failure cannot be mistaken for a
        // protected empty body.
        EXPECT_EQ(data.protect(""), "[DATA SAVE FAILED]");
        EXPECT_FALSE(data.key_exchange());
        EXPECT_EQ(CountingRandom::iv_draws.load(), 0);  // nothing was encrypted
    }
    // The well-formed keys reach the exchange at every call.
    CountingRandom random;
    ProtectedData data(keys[0], &CountingRandom::draw);
    data.protect("a");
    data.protect("b");
    // The ephemeral key is drawn before the peer key turns out to be unusable, and the failure is
    // not remembered, so two calls make two draws.
    EXPECT_EQ(CountingRandom::key_draws.load(), 2);
}

TEST(ProtectedData, AFailedExchangeIsRetriedAtTheNextCall) {
    CountingRandom random;
    Recipient recipient;
    ProtectedData data(recipient.public_hex, &CountingRandom::draw);
    CountingRandom::failures_left = 1;  // the ephemeral key cannot be drawn once
    EXPECT_EQ(data.protect("first"), "[DATA SAVE FAILED]");
    const std::string block = data.protect("second");
    EXPECT_EQ(open_block(block, recipient.keys), "second");
    // The failed draw and the one that succeeded.
    EXPECT_EQ(CountingRandom::key_draws.load(), 2);

    // The exchange is complete by now, so the next draw is for an iv and the scripted failure hits
    // that one.
    CountingRandom::failures_left = 1;  // no iv for this block: it is not written in clear
    EXPECT_EQ(data.protect("third"), "[DATA SAVE FAILED]");
    // A failed iv costs one block and not the exchange: the prefix is still that of the second
    // call.
    EXPECT_EQ(data.protect("fourth").substr(0, prefix_size), block.substr(0, prefix_size));
}

TEST(ProtectedData, ConcurrentFirstCallsShareOneExchange) {
    CountingRandom random;
    Recipient recipient;
    ProtectedData data(recipient.public_hex, &CountingRandom::draw);
    std::vector<std::string> blocks(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Each thread writes its own element of a vector that is not resized, so no lock is
        // needed. The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] { blocks[i] = data.protect("body " + std::to_string(i)); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // However the eight first calls overlap, one of them runs the exchange and the others have to
    // use its result.
    EXPECT_EQ(CountingRandom::key_draws.load(), 1);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].substr(0, prefix_size), blocks[0].substr(0, prefix_size));
        EXPECT_EQ(open_block(blocks[i], recipient.keys), "body " + std::to_string(i));
    }
}

TEST(ProtectTextWithCompiledKey, WritesBlocksForTheBuildsRecipient) {
    const std::string key = recipient_public_key;
    ASSERT_EQ(key.size(), 64u);
    EXPECT_TRUE(is_lowercase_hex(key));

    const std::string empty = protect_text("");
    ASSERT_EQ(empty.size(), 142u);
    const std::string block = protect_text("hello");
    // protect_text keeps one exchange between calls, so both blocks carry the same packet.
    EXPECT_EQ(block.substr(0, prefix_size), empty.substr(0, prefix_size));

    const crypto::hydro_kx_keypair development =
        crypto::testing::keypair_from_secret_hex(crypto::testing::development_secret_key_hex);
    // The blocks can be opened here only if the build uses the development key. GTEST_SKIP returns
    // from the test, so the checks of form above still count and those below do not run.
    if (key != to_hex(development.pk, sizeof development.pk)) {
        GTEST_SKIP() << "built for another recipient; only its holder can open the blocks";
    }
    EXPECT_EQ(open_block(empty, development), "");
    EXPECT_EQ(open_block(block, development), "hello");
}

}  // namespace
}  // namespace velmora::logging
