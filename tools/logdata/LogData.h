#pragma once

// velmora-logdata: the operator's tool for protected log data.
//
//   velmora-logdata keygen SECRET_FILE        new recipient key pair; the secret key goes to
//                                             SECRET_FILE (64 hex digits + LF, owner-only, never
//                                             overwritten), the public key to standard output
//   velmora-logdata protect PUBLIC_KEY_HEX    every line of standard input becomes one "[DATA]"
//                                             block line for that recipient (one key exchange)
//   velmora-logdata decrypt SECRET_FILE [LOG_FILE]
//                                             copies the log (standard input without LOG_FILE) to
//                                             standard output with every "[DATA]" block replaced
//                                             by its clear text
//
// Line ends (LF or CR LF) are kept as they are. decrypt reports each block it cannot open on
// standard error with its line number and copies that line unchanged; it exits 0 when every
// block opened, 1 when some did not, 2 for a usage or key-file error. The secret key is never
// printed.

#include "crypto/hydrogen.h"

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

// The program's arguments after its name, as UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard input and output pass bytes unchanged (no CR LF translation).
void use_binary_stdio();

} // namespace velmora::logdata
