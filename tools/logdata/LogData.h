#pragma once

// velmora-logdata: the operator's tool for protected log data.
//
//   velmora-logdata keygen SECRET_FILE        new recipient key pair; the secret key goes to
//                                             SECRET_FILE (64 hex digits + LF, owner-only, never
//                                             overwritten), the public key to standard output;
//                                             when the public key cannot be printed the secret
//                                             file is removed again and nothing is left
//   velmora-logdata public-key SECRET_FILE    prints the public key of a secret key file, as
//                                             keygen printed it
//   velmora-logdata protect PUBLIC_KEY_HEX    every line of standard input becomes one "[DATA]"
//                                             block line for that recipient (one key exchange);
//                                             a line longer than a block holds (1 MiB) becomes
//                                             "[DATA SAVE FAILED]" and is reported
//   velmora-logdata decrypt SECRET_FILE [LOG_FILE]
//                                             copies the log (standard input without LOG_FILE) to
//                                             standard output with every "[DATA]" block replaced
//                                             by its clear text
//
// A line ends at LF, CR LF or a lone CR; line ends are kept as they are, and line numbers in
// messages count every one of them. Both commands read and write in pieces, in bounded memory
// (a few MiB) whatever the input: a line of any length passes through.
//
// A block is well-formed when it is "[DATA]" followed by an even number of hexadecimal digits,
// at least the 64 of the key-exchange packet and the 72 of an empty body's secret box, and at most
// the longest block a writer makes (logging::max_block_characters, 2,097,294 characters with the
// marker); the digits end at the first other character or at the line end. "[DATA]" that does not
// begin a well-formed block is plain text and comes out unchanged without a word, except a run
// of digits longer than any block, which is reported for its line and copied unchanged, unopened.
// decrypt opens every well-formed block, several on one line included; it reports each one it
// cannot open on standard error with its line number (and its number among the line's blocks)
// and copies it unchanged. The report says the block was altered only when the tool can tell
// (its key-exchange packet is no key a writer makes, or another block with the same packet
// opened with this key); otherwise it says it "cannot be opened with this key".
//
// protect (and public-key, for the key it prints) refuses a key that the configure step refuses
// as VELMORA_RECIPIENT_PUBLIC_KEY, with the same reason (velmora/crypto/public_key_check.h).
//
// Exit codes: 0 when everything worked (for decrypt: every well-formed block opened), 1 when some
// block did not open or could not be protected, 2 for a usage or key error, a log or standard
// input that cannot be read (a folder, say), standard output that cannot be written (a full disk)
// and memory that cannot be had; everything read before such a failure has been written.
// Reading a secret key file that others than its owner can read gives a warning on standard
// error (POSIX: group or other read bits; Windows: an access list entry that lets anyone but the
// owner, SYSTEM and Administrators read it). The secret key is never printed.

#include "velmora/crypto/hydrogen.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::logdata {

inline constexpr int exit_success = 0;
inline constexpr int exit_failures = 1;
inline constexpr int exit_usage = 2;

// Runs the tool; args are the UTF-8 arguments after the program name.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// Lines of a byte stream: each ends at LF, CR LF or a lone CR, or at the end of the stream.
class LineReader {
public:
    explicit LineReader(std::istream& in);

    // The next line without its end, and its end ("\n", "\r\n", "\r", or empty for a last line
    // without one); false when the stream is exhausted (or cannot be read). At most limit bytes
    // of the line are kept in text; overlong tells whether more were read (and dropped).
    bool next(std::string& text, std::string_view& end, std::size_t limit, bool& overlong);
    // The stream gave a read error (a folder, a device fault) rather than its end.
    bool failed() const;

private:
    bool fill();
    // The offset of the first c in the buffer from pos_ on (size_ when there is none), through a
    // cache of the last answer, so that the buffer is searched once per character.
    std::size_t next_in_buffer(char c, std::size_t& cached) const;

    std::istream& in_;
    char buffer_[1 << 16];
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    std::size_t next_lf_ = std::string::npos;
    std::size_t next_cr_ = std::string::npos;
};

class BlockOpener;

// The reader of decrypt: copies in to out with every well-formed "[DATA]" block that opener
// opens replaced by its clear text, and every other byte unchanged, in pieces. Each well-formed
// block that does not open, and each run of digits too long for a block, is reported on err with
// its line number and left as it is. Returns exit_success, exit_failures when a block did not
// open, or exit_usage when in gives a read error (named input_name in the message) or out fails.
int decrypt_log(BlockOpener& opener, std::istream& in, std::ostream& out, std::ostream& err,
                std::string_view input_name);

// Opens "[DATA]" blocks for one recipient, keeping the session key of the last packet seen
// (all blocks of one run share it). Its buffers are made once, for the longest block.
class BlockOpener {
public:
    explicit BlockOpener(const crypto::hydro_kx_keypair& recipient);
    ~BlockOpener();
    BlockOpener(const BlockOpener&) = delete;
    BlockOpener& operator=(const BlockOpener&) = delete;

    // Opens a well-formed block given without its "[DATA]" marker. true with its clear text in
    // clear (valid until the next call); false with the reason.
    bool open(std::string_view hex, std::string_view& clear, std::string& reason);

private:
    // Packets whose session key has opened a block, so that a block with one of them that fails
    // is known to be altered; at most this many are kept.
    static constexpr std::size_t max_opened_packets = 256;

    crypto::hydro_kx_keypair recipient_;
    bool have_packet_ = false;
    std::uint8_t packet1_[crypto::hydro_kx_N_PACKET1BYTES] = {};
    std::uint8_t rx_[crypto::hydro_kx_SESSIONKEYBYTES] = {};
    std::vector<std::array<std::uint8_t, crypto::hydro_kx_N_PACKET1BYTES>> opened_packets_;
    std::vector<std::uint8_t> raw_;
    std::string clear_;
};

// Platform halves (logdata_posix.cpp, logdata_win.cpp).

// Creates path (UTF-8) new, readable and writable by its owner only, holding content. Refuses an
// existing file. false with a message in error on failure (nothing is left behind).
bool create_secret_file(const std::string& path, std::string_view content, std::string& error);

// Removes the secret file that create_secret_file made; false with a message in error.
bool remove_secret_file(const std::string& path, std::string& error);

// True when others than the owner can read the file at path (UTF-8), with who (for example
// "its group and others", "Everyone") for the warning; false when it is private or cannot be
// examined.
bool secret_file_exposed(const std::string& path, std::string& who);

// The program's arguments after its name, as UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard input and output pass bytes unchanged (no CR LF translation), and a closed pipe on
// standard output is a write error (POSIX: SIGPIPE ignored) rather than the end of the process.
void prepare_standard_streams();

}  // namespace velmora::logdata
