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
//                                             block line for that recipient (one key exchange)
//   velmora-logdata decrypt SECRET_FILE [LOG_FILE]
//                                             copies the log (standard input without LOG_FILE) to
//                                             standard output with every "[DATA]" block replaced
//                                             by its clear text
//
// A line ends at LF, CR LF or a lone CR; line ends are kept as they are, and line numbers in
// messages count every one of them. decrypt opens every block, several on one line included;
// it reports each block it cannot open on standard error with its line number and copies it
// unchanged. Exit codes: 0 when everything worked (for decrypt: every block opened), 1 when
// some block did not open or could not be protected, 2 for a usage or key-file error, a log or
// standard input that cannot be read (a folder, say) and standard output that cannot be
// written (a full disk). Reading a secret key file that others than its owner can read gives a
// warning on standard error (POSIX: group or other read bits; Windows: an access list entry
// that lets anyone but the owner, SYSTEM and Administrators read it). The secret key is never
// printed.

#include "velmora/crypto/hydrogen.h"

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
    // without one); false when the stream is exhausted (or cannot be read).
    bool next(std::string& text, std::string_view& end);
    // The stream gave a read error (a folder, a device fault) rather than its end.
    bool failed() const;

private:
    bool fill();

    std::istream& in_;
    char buffer_[1 << 16];
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
};

class BlockOpener;

// The reader of decrypt: copies in to out with every "[DATA]" block (the marker and the
// hexadecimal digits after it) that opener opens replaced by its clear text, and every other
// byte unchanged. Each block that does not open is reported on err with its line number and
// left as it is. Returns exit_success, exit_failures when a block did not open, or exit_usage
// when in gives a read error (named input_name in the message) or out fails.
int decrypt_log(BlockOpener& opener, std::istream& in, std::ostream& out, std::ostream& err,
                std::string_view input_name);

// Opens "[DATA]" blocks for one recipient, keeping the session key of the last packet seen
// (all blocks of one run share it).
class BlockOpener {
public:
    explicit BlockOpener(const crypto::hydro_kx_keypair& recipient);
    ~BlockOpener();
    BlockOpener(const BlockOpener&) = delete;
    BlockOpener& operator=(const BlockOpener&) = delete;

    // The clear text of a block given without its "[DATA]" marker, or nullopt with the reason.
    std::optional<std::string> open(std::string_view hex, std::string& reason);

private:
    crypto::hydro_kx_keypair recipient_;
    bool have_packet_ = false;
    std::uint8_t packet1_[crypto::hydro_kx_N_PACKET1BYTES] = {};
    std::uint8_t rx_[crypto::hydro_kx_SESSIONKEYBYTES] = {};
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
