#include "LogData.h"

#include "velmora/protected_data/ProtectedData.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

namespace velmora::logdata {
namespace {

using namespace crypto;

constexpr std::string_view marker = "[DATA]";
constexpr std::size_t key_hex_digits = 2 * hydro_kx_PUBLICKEYBYTES;
constexpr std::size_t max_secret_file_size = 256;

const char usage_text[] =
    "usage: velmora-logdata keygen SECRET_FILE\n"
    "       velmora-logdata protect PUBLIC_KEY_HEX\n"
    "       velmora-logdata decrypt SECRET_FILE [LOG_FILE]\n"
    "       velmora-logdata public-key SECRET_FILE\n";

std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

int usage(std::ostream& err) {
    err << usage_text;
    return exit_usage;
}

// Exactly 64 hexadecimal digits into 32 bytes.
bool decode_key(std::string_view hex, std::uint8_t key[32]) {
    return hex.size() == key_hex_digits && hydro_hex2bin(key, 32, hex.data(), hex.size(), nullptr, nullptr) == 32;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Standard output is written through a buffer, so a full disk shows at a flush or when the
// buffer fills; every caller checks after each line and after the final flush.
bool output_failed(std::ostream& out, std::ostream& err) {
    if (out.good()) {
        return false;
    }
    err << "velmora-logdata: cannot write standard output\n";
    return true;
}

int keygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        return usage(err);
    }
    hydro_kx_keypair kp;
    if (hydro_kx_keygen(&kp) != 0) {
        err << "velmora-logdata: the system's random generator failed; no key was made\n";
        return exit_failures;
    }
    char secret[2 * hydro_kx_SECRETKEYBYTES + 2];
    hydro_bin2hex(secret, sizeof secret, kp.sk, sizeof kp.sk);
    secret[2 * hydro_kx_SECRETKEYBYTES] = '\n';
    std::string error;
    const bool created = create_secret_file(args[1], std::string_view(secret, 2 * hydro_kx_SECRETKEYBYTES + 1), error);
    hydro_memzero(secret, sizeof secret);
    hydro_memzero(kp.sk, sizeof kp.sk);
    if (!created) {
        err << "velmora-logdata: cannot create " << args[1] << ": " << error << '\n';
        return exit_usage;
    }
    char pk[key_hex_digits + 1];
    hydro_bin2hex(pk, sizeof pk, kp.pk, sizeof kp.pk);
    out << pk << '\n';
    out.flush();
    if (output_failed(out, err)) {
        // A secret key whose public key nobody saw is of no use, and no half-made pair is left.
        if (!remove_secret_file(args[1], error)) {
            err << "velmora-logdata: cannot remove " << args[1] << " again: " << error << '\n';
        } else {
            err << "velmora-logdata: no key pair was made\n";
        }
        return exit_usage;
    }
    return exit_success;
}

int protect(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    std::uint8_t pk[hydro_kx_PUBLICKEYBYTES];
    if (args.size() != 2) {
        return usage(err);
    }
    if (!decode_key(args[1], pk)) {
        err << "velmora-logdata: PUBLIC_KEY_HEX must be 64 hexadecimal digits\n";
        return exit_usage;
    }
    logging::ProtectedData data(args[1]);
    if (!data.key_exchange()) {
        err << "velmora-logdata: no key exchange with this public key (a low-order point, or no random bytes)\n";
        return exit_failures;
    }
    int code = exit_success;
    LineReader reader(in);
    std::string text;
    std::string_view end;
    for (std::size_t number = 1; reader.next(text, end); ++number) {
        const std::string block = data.protect(text);
        if (block == logging::data_save_failed_text) {
            err << "velmora-logdata: line " << number << ": could not be protected\n";
            code = exit_failures;
        }
        out << block << end;
        if (output_failed(out, err)) {
            return exit_usage;
        }
    }
    if (reader.failed()) {
        err << "velmora-logdata: cannot read standard input\n";
        return exit_usage;
    }
    return code;
}

// The secret key file: 64 hexadecimal digits, then LF or CR LF or nothing.
bool read_secret_file(const std::string& path, hydro_kx_keypair& kp, std::ostream& err) {
    // Unbuffered, so that the key's digits land only in the buffer below, which is cleared.
    std::ifstream file;
    file.rdbuf()->pubsetbuf(nullptr, 0);
    file.open(path_from_utf8(path), std::ios::binary);
    if (!file) {
        err << "velmora-logdata: cannot open the secret key file " << path << '\n';
        return false;
    }
    std::string who;
    if (secret_file_exposed(path, who)) {
        err << "velmora-logdata: warning: the secret key file " << path << " can be read by " << who
            << "; only its owner should be able to read it\n";
    }
    char buffer[max_secret_file_size];
    file.read(buffer, sizeof buffer);
    std::size_t size = static_cast<std::size_t>(file.gcount());
    std::string_view text(buffer, size);
    if (text.size() > key_hex_digits && text.back() == '\n') {
        text.remove_suffix(1);
        if (text.size() > key_hex_digits && text.back() == '\r') {
            text.remove_suffix(1);
        }
    }
    const bool ok = decode_key(text, kp.sk) && hydro_x25519_scalarmult_base(kp.pk, kp.sk) == 0;
    hydro_memzero(buffer, sizeof buffer);
    if (!ok) {
        hydro_memzero(&kp, sizeof kp);
        // The content is not echoed: it may be (most of) a secret key.
        err << "velmora-logdata: " << path << " is not a secret key file (64 hexadecimal digits and a line feed)\n";
    }
    return ok;
}

int decrypt(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.size() != 2 && args.size() != 3) {
        return usage(err);
    }
    hydro_kx_keypair kp;
    if (!read_secret_file(args[1], kp, err)) {
        return exit_usage;
    }
    BlockOpener opener(kp);
    hydro_memzero(&kp, sizeof kp);
    if (args.size() == 2) {
        return decrypt_log(opener, in, out, err, "standard input");
    }
    const std::filesystem::path log_path = path_from_utf8(args[2]);
    std::error_code ec;
    if (std::filesystem::is_directory(log_path, ec)) {
        err << "velmora-logdata: the log file " << args[2] << " is a folder\n";
        return exit_usage;
    }
    std::ifstream log(log_path, std::ios::binary);
    if (!log) {
        err << "velmora-logdata: cannot open the log file " << args[2] << '\n';
        return exit_usage;
    }
    return decrypt_log(opener, log, out, err, "the log file " + args[2]);
}

int public_key(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        return usage(err);
    }
    hydro_kx_keypair kp;
    if (!read_secret_file(args[1], kp, err)) {
        return exit_usage;
    }
    char pk[key_hex_digits + 1];
    hydro_bin2hex(pk, sizeof pk, kp.pk, sizeof kp.pk);
    hydro_memzero(&kp, sizeof kp);
    out << pk << '\n';
    return exit_success;
}

}  // namespace

LineReader::LineReader(std::istream& in) : in_(in) {}

bool LineReader::failed() const { return in_.bad(); }

bool LineReader::fill() {
    if (pos_ < size_) {
        return true;
    }
    pos_ = 0;
    size_ = 0;
    if (in_.eof() || in_.bad()) {
        return false;
    }
    in_.read(buffer_, sizeof buffer_);
    size_ = static_cast<std::size_t>(in_.gcount());
    return size_ > 0;
}

bool LineReader::next(std::string& text, std::string_view& end) {
    text.clear();
    end = {};
    bool any = false;
    while (fill()) {
        any = true;
        const char* start = buffer_ + pos_;
        const char* stop = buffer_ + size_;
        const char* found = start;
        while (found != stop && *found != '\n' && *found != '\r') {
            ++found;
        }
        text.append(start, found);
        pos_ = static_cast<std::size_t>(found - buffer_);
        if (found == stop) {
            continue;
        }
        ++pos_;
        if (*found == '\n') {
            end = "\n";
            return true;
        }
        // The LF of a CR LF may be the first byte of the next read.
        if (fill() && buffer_[pos_] == '\n') {
            ++pos_;
            end = "\r\n";
        } else {
            end = "\r";
        }
        return true;
    }
    return any;
}

int decrypt_log(BlockOpener& opener, std::istream& in, std::ostream& out, std::ostream& err,
                std::string_view input_name) {
    int code = exit_success;
    LineReader reader(in);
    std::string text;
    std::string_view end;
    for (std::size_t number = 1; reader.next(text, end); ++number) {
        // A block is the marker and the hexadecimal digits after it. A protected record's line
        // ends with its one block, but a damaged log may have lost line ends, so every block on
        // the line is opened.
        const std::string_view line(text);
        std::size_t copied = 0;
        std::size_t block_number = 0;
        for (std::size_t at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at)) {
            ++block_number;
            const std::size_t hex_start = at + marker.size();
            std::size_t hex_end = hex_start;
            while (hex_end < line.size() && is_hex_digit(line[hex_end])) {
                ++hex_end;
            }
            std::string reason;
            const std::optional<std::string> clear = opener.open(line.substr(hex_start, hex_end - hex_start), reason);
            if (clear) {
                out << line.substr(copied, at - copied) << *clear;
                copied = hex_end;
            } else {
                err << "velmora-logdata: line " << number;
                if (block_number > 1) {
                    err << ", block " << block_number;
                }
                err << ": " << reason << "; left as it is\n";
                code = exit_failures;
            }
            at = hex_end;
        }
        out << line.substr(copied) << end;
        if (output_failed(out, err)) {
            return exit_usage;
        }
    }
    if (reader.failed()) {
        err << "velmora-logdata: cannot read " << input_name << '\n';
        return exit_usage;
    }
    return code;
}

BlockOpener::BlockOpener(const hydro_kx_keypair& recipient) : recipient_(recipient) {}

BlockOpener::~BlockOpener() {
    hydro_memzero(&recipient_, sizeof recipient_);
    hydro_memzero(rx_, sizeof rx_);
}

std::optional<std::string> BlockOpener::open(std::string_view hex, std::string& reason) {
    constexpr std::size_t minimum = 2 * (hydro_kx_N_PACKET1BYTES + hydro_secretbox_HEADERBYTES);
    if (hex.size() < minimum || hex.size() % 2 != 0) {
        reason = "malformed [DATA] block (" + std::to_string(hex.size()) + " characters after the marker)";
        return std::nullopt;
    }
    std::string raw(hex.size() / 2, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(raw.data());
    if (hydro_hex2bin(bytes, raw.size(), hex.data(), hex.size(), nullptr, nullptr) != static_cast<int>(raw.size())) {
        reason = "malformed [DATA] block (not hexadecimal)";
        return std::nullopt;
    }
    if (!have_packet_ || std::memcmp(packet1_, bytes, sizeof packet1_) != 0) {
        hydro_kx_session_keypair keys;
        if (hydro_kx_n_2(&keys, bytes, nullptr, &recipient_) != 0) {
            reason = "[DATA] block with an unusable key-exchange packet";
            return std::nullopt;
        }
        std::memcpy(packet1_, bytes, sizeof packet1_);
        std::memcpy(rx_, keys.rx, sizeof rx_);
        hydro_memzero(&keys, sizeof keys);
        have_packet_ = true;
    }
    const std::uint8_t* box = bytes + hydro_kx_N_PACKET1BYTES;
    const std::size_t box_size = raw.size() - hydro_kx_N_PACKET1BYTES;
    std::string clear(box_size - hydro_secretbox_HEADERBYTES, '\0');
    if (hydro_secretbox_decrypt(clear.data(), box, box_size, 0, "Launcher", rx_) != 0) {
        reason = "[DATA] block does not authenticate (another recipient's key, or altered)";
        return std::nullopt;
    }
    return clear;
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        return usage(err);
    }
    const std::string& command = args[0];
    int code = exit_usage;
    if (command == "-h" || command == "--help" || command == "help") {
        out << usage_text;
        code = exit_success;
    } else if (command == "keygen") {
        // Checks its own output: the secret file goes again when the public key is not printed.
        return keygen(args, out, err);
    } else if (command == "protect") {
        code = protect(args, in, out, err);
    } else if (command == "decrypt") {
        code = decrypt(args, in, out, err);
    } else if (command == "public-key") {
        code = public_key(args, out, err);
    } else {
        return usage(err);
    }
    out.flush();
    if (code != exit_usage && output_failed(out, err)) {
        return exit_usage;
    }
    return code;
}

}  // namespace velmora::logdata
