#include "LogData.h"

#include "velmora/crypto/public_key_check.h"
#include "velmora/protected_data/ProtectedData.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <new>
#include <ostream>

namespace velmora::logdata {
namespace {

using namespace crypto;

constexpr std::string_view marker = "[DATA]";
constexpr std::size_t key_hex_digits = 2 * hydro_kx_PUBLICKEYBYTES;
// Larger than the longest accepted file, 64 digits with CR LF or 66 bytes. Of a bigger file only
// the first 256 bytes are read, which still fails the length test in decode_key.
constexpr std::size_t max_secret_file_size = 256;

const char usage_text[] =
    "usage: velmora-logdata keygen SECRET_FILE\n"
    "       velmora-logdata protect PUBLIC_KEY_HEX\n"
    "       velmora-logdata decrypt SECRET_FILE [LOG_FILE]\n"
    "       velmora-logdata public-key SECRET_FILE\n";

// Going through u8string makes the path read the bytes as UTF-8 on every platform; a plain
// std::string would be taken in the native narrow encoding, which on Windows may be another one.
std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

int usage(std::ostream& err) {
    err << usage_text;
    return exit_usage;
}

// Exactly 64 hexadecimal digits into 32 bytes.
bool decode_key(std::string_view hex, std::uint8_t key[32]) {
    // Both tests are needed: the first refuses a wrong length, the second a character that is not
    // a digit, since the result is 32 only when the digits filled the whole key.
    return hex.size() == key_hex_digits && hydro_hex2bin(key, 32, hex.data(), hex.size(), nullptr, nullptr) == 32;
}

// Plain range tests do not depend on the locale and are defined for negative char values, which
// std::isxdigit does not accept.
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
    // hydro_bin2hex ends the 64 digits with a NUL at index 64. The line feed replaces it, so the
    // text has no terminator and is passed on with its explicit length of 65.
    secret[2 * hydro_kx_SECRETKEYBYTES] = '\n';
    std::string error;
    const bool created = create_secret_file(args[1], std::string_view(secret, 2 * hydro_kx_SECRETKEYBYTES + 1), error);
    // Cleared before the result is looked at, so that the failure path leaves no secret on the
    // stack either.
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

// The configure step's check of the recipient key, with its reason.
bool refused_public_key(std::string_view hex, std::ostream& err) {
    const char* problem = public_key_problem(hex);
    if (problem == nullptr) {
        return false;
    }
    err << "velmora-logdata: PUBLIC_KEY_HEX must be a public key as printed by velmora-logdata keygen; it is "
        << problem << '\n';
    return true;
}

int protect(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        return usage(err);
    }
    if (refused_public_key(args[1], err)) {
        return exit_usage;
    }
    logging::ProtectedData data(args[1]);
    if (!data.key_exchange()) {
        err << "velmora-logdata: no key exchange with this public key (no random bytes)\n";
        return exit_failures;
    }
    int code = exit_success;
    LineReader reader(in);
    std::string text;
    std::string_view end;
    bool overlong = false;
    for (std::size_t number = 1; reader.next(text, end, logging::max_protected_body_bytes, overlong); ++number) {
        const std::string block = overlong ? std::string(logging::data_save_failed_text) : data.protect(text);
        if (overlong) {
            err << "velmora-logdata: line " << number << ": longer than the " << logging::max_protected_body_bytes
                << " bytes a [DATA] block holds; written as " << logging::data_save_failed_text << '\n';
            code = exit_failures;
        } else if (block == logging::data_save_failed_text) {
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
    // Has to come before open, because a library may ignore a buffer change on a file that is
    // already open.
    file.rdbuf()->pubsetbuf(nullptr, 0);
    file.open(path_from_utf8(path), std::ios::binary);
    if (!file) {
        err << "velmora-logdata: cannot open the secret key file " << path << '\n';
        return false;
    }
    std::string who;
    // Exposure only gives a warning; the key is still read and used.
    if (secret_file_exposed(path, who)) {
        err << "velmora-logdata: warning: the secret key file " << path << " can be read by " << who
            << "; only its owner should be able to read it\n";
    }
    char buffer[max_secret_file_size];
    file.read(buffer, sizeof buffer);
    std::size_t size = static_cast<std::size_t>(file.gcount());
    std::string_view text(buffer, size);
    // Takes off at most one line end: 66 bytes with CR LF become 65 and then 64. The size tests
    // also keep back() away from an empty text. A second line feed leaves 65 characters, which
    // decode_key refuses.
    if (text.size() > key_hex_digits && text.back() == '\n') {
        text.remove_suffix(1);
        if (text.size() > key_hex_digits && text.back() == '\r') {
            text.remove_suffix(1);
        }
    }
    // The file holds only the secret half, so the public half is computed from it. The order
    // matters: kp.sk has to be decoded first.
    const bool ok = decode_key(text, kp.sk) && hydro_x25519_scalarmult_base(kp.pk, kp.sk) == 0;
    hydro_memzero(buffer, sizeof buffer);
    if (!ok) {
        // Decoding may have filled part of the key before it failed.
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
    // The opener holds its own copy by now and clears that one in its destructor.
    hydro_memzero(&kp, sizeof kp);
    if (args.size() == 2) {
        return decrypt_log(opener, in, out, err, "standard input");
    }
    const std::filesystem::path log_path = path_from_utf8(args[2]);
    std::error_code ec;
    // On POSIX a folder can be opened as a stream and fails only at the first read, so it is
    // caught here with a clearer message. With ec nothing is thrown; if the check itself fails,
    // the open below decides.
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
    // Every secret key gives a key that passes (a multiple of the base point by a clamped scalar);
    // the check stands so that this command never prints a key the configure step would refuse.
    if (refused_public_key(pk, err)) {
        return exit_usage;
    }
    out << pk << '\n';
    return exit_success;
}

}  // namespace

LineReader::LineReader(std::istream& in) : in_(in) {}

// Uses bad() and not fail(), because the last, shorter read of a healthy stream also sets the fail
// bit.
bool LineReader::failed() const { return in_.bad(); }

std::size_t LineReader::next_in_buffer(char c, std::size_t& cached) const {
    if (cached == std::string::npos || cached < pos_) {
        const void* found = std::memchr(buffer_ + pos_, c, size_ - pos_);
        cached = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - buffer_) : size_;
    }
    return cached;
}

bool LineReader::fill() {
    if (pos_ < size_) {
        return true;
    }
    pos_ = 0;
    size_ = 0;
    next_lf_ = next_cr_ = std::string::npos;
    if (in_.eof() || in_.bad()) {
        return false;
    }
    in_.read(buffer_, sizeof buffer_);
    size_ = static_cast<std::size_t>(in_.gcount());
    return size_ > 0;
}

bool LineReader::next(std::string& text, std::string_view& end, std::size_t limit, bool& overlong) {
    text.clear();
    end = {};
    overlong = false;
    bool any = false;
    while (fill()) {
        any = true;
        const char* start = buffer_ + pos_;
        const char* stop = buffer_ + size_;
        const char* found = buffer_ + std::min(next_in_buffer('\n', next_lf_), next_in_buffer('\r', next_cr_));
        const std::size_t piece = static_cast<std::size_t>(found - start);
        const std::size_t kept = std::min(piece, limit - text.size());
        text.append(start, kept);
        overlong = overlong || kept != piece;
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

namespace {

// decrypt's copy of a log, fed piece by piece. Plain text goes out as it comes; only a possible
// block is held back: at most the five characters of an incomplete marker, or the digits after
// a marker up to the longest block. Digits beyond that are copied through as they come.
class LogCopier {
public:
    LogCopier(BlockOpener& opener, std::ostream& out, std::ostream& err) : opener_(opener), out_(out), err_(err) {
        digits_.reserve(max_digits);
    }

    void feed(const char* data, std::size_t size) {
        const char* const stop = data + size;
        next_bracket_ = next_lf_ = next_cr_ = nullptr;
        while (data != stop) {
            switch (state_) {
            case State::plain:
                data = plain(data, stop);
                break;
            case State::digits:
                data = digits(data, stop);
                break;
            case State::long_digits:
                data = long_digits(data, stop);
                break;
            }
        }
    }

    // The end of the input: a block whose digits reach it is complete.
    void finish() {
        if (state_ == State::digits) {
            end_of_digits();
        }
        flush_held();
    }

    // A failure of the input: what is held back goes out as it is.
    void abandon() {
        if (state_ == State::digits) {
            out_ << marker;
            write(digits_);
            digits_.clear();
            state_ = State::plain;
        }
        flush_held();
    }

    bool failed() const { return failed_; }

private:
    enum class State { plain, digits, long_digits };

    // Digits of the longest block, and of the shortest (an empty body).
    static constexpr std::size_t max_digits = logging::max_block_characters - marker.size();
    static constexpr std::size_t min_digits = 2 * (hydro_kx_N_PACKET1BYTES + hydro_secretbox_HEADERBYTES);

    static bool is_digit(char c) { return is_hex_digit(c); }

    void write(std::string_view text) { out_.write(text.data(), static_cast<std::streamsize>(text.size())); }

    void flush_held() {
        write(marker.substr(0, matched_));
        matched_ = 0;
    }

    // Counts a line end: a CR, or an LF that does not complete a CR LF.
    void line_end(char c) {
        if (c == '\r' || !after_cr_) {
            ++line_;
            blocks_in_line_ = 0;
        }
        after_cr_ = c == '\r';
    }

    // The first c at or after data in the piece being fed (stop when there is none), through a
    // cache of the last answer, so that each character is searched for once per piece.
    static const char* next_of(char c, const char*& cached, const char* data, const char* stop) {
        if (cached == nullptr || cached < data) {
            const void* found = std::memchr(data, c, static_cast<std::size_t>(stop - data));
            cached = found != nullptr ? static_cast<const char*>(found) : stop;
        }
        return cached;
    }

    const char* plain(const char* data, const char* stop) {
        while (data != stop) {
            if (matched_ == 0) {
                // Text up to the next character that may matter goes out in one piece.
                const char* next = std::min({next_of('[', next_bracket_, data, stop),
                                             next_of('\n', next_lf_, data, stop), next_of('\r', next_cr_, data, stop)});
                if (next != data) {
                    write(std::string_view(data, static_cast<std::size_t>(next - data)));
                    after_cr_ = false;
                    data = next;
                    continue;
                }
            }
            const char c = *data;
            if (c == marker[matched_]) {
                ++data;
                after_cr_ = false;
                if (++matched_ == marker.size()) {
                    matched_ = 0;
                    state_ = State::digits;
                    return data;
                }
                continue;
            }
            // An incomplete marker is text; c is looked at again (it may be '[' or a line end).
            if (matched_ != 0) {
                flush_held();
                continue;
            }
            ++data;
            write(std::string_view(&c, 1));
            if (c == '\n' || c == '\r') {
                line_end(c);
            } else {
                after_cr_ = false;
            }
        }
        return data;
    }

    const char* digits(const char* data, const char* stop) {
        const char* next = data;
        while (next != stop && is_digit(*next)) {
            ++next;
        }
        const std::size_t count = static_cast<std::size_t>(next - data);
        if (digits_.size() + count > max_digits) {
            ++blocks_in_line_;
            report() << "a [DATA] block longer than any writer makes (more than " << logging::max_block_characters
                     << " characters); not opened, left as it is\n";
            out_ << marker;
            write(digits_);
            digits_.clear();
            state_ = State::long_digits;
            return data;
        }
        digits_.append(data, count);
        if (next != stop) {
            end_of_digits();
        }
        return next;
    }

    const char* long_digits(const char* data, const char* stop) {
        const char* next = data;
        while (next != stop && is_digit(*next)) {
            ++next;
        }
        write(std::string_view(data, static_cast<std::size_t>(next - data)));
        if (next != stop) {
            state_ = State::plain;
        }
        return next;
    }

    // The digits after a marker have ended: a well-formed block is opened, anything else is text.
    void end_of_digits() {
        state_ = State::plain;
        if (digits_.size() < min_digits || digits_.size() % 2 != 0) {
            out_ << marker;
            write(digits_);
            digits_.clear();
            return;
        }
        ++blocks_in_line_;
        std::string_view clear;
        std::string reason;
        if (opener_.open(digits_, clear, reason)) {
            write(clear);
        } else {
            report() << reason << "; left as it is\n";
            out_ << marker;
            write(digits_);
        }
        digits_.clear();
    }

    std::ostream& report() {
        failed_ = true;
        err_ << "velmora-logdata: line " << line_;
        if (blocks_in_line_ > 1) {
            err_ << ", block " << blocks_in_line_;
        }
        return err_ << ": ";
    }

    BlockOpener& opener_;
    std::ostream& out_;
    std::ostream& err_;
    State state_ = State::plain;
    std::size_t matched_ = 0;  // characters of the marker seen at the end of the input so far
    std::string digits_;       // the digits after a marker, in State::digits
    std::size_t line_ = 1;
    std::size_t blocks_in_line_ = 0;
    bool after_cr_ = false;
    bool failed_ = false;
    // next_of's answers for the piece being fed.
    const char* next_bracket_ = nullptr;
    const char* next_lf_ = nullptr;
    const char* next_cr_ = nullptr;
};

}  // namespace

int decrypt_log(BlockOpener& opener, std::istream& in, std::ostream& out, std::ostream& err,
                std::string_view input_name) {
    LogCopier copier(opener, out, err);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::streamsize got = 0;
        try {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            got = in.gcount();
        } catch (const std::ios_base::failure&) {
            in.setstate(std::ios::badbit);
        }
        if (got > 0) {
            copier.feed(buffer.data(), static_cast<std::size_t>(got));
            if (output_failed(out, err)) {
                return exit_usage;
            }
        }
        if (in.bad()) {
            copier.abandon();
            out.flush();
            err << "velmora-logdata: cannot read " << input_name << '\n';
            return exit_usage;
        }
        if (got == 0 || in.eof()) {
            break;
        }
    }
    copier.finish();
    if (output_failed(out, err)) {
        return exit_usage;
    }
    return copier.failed() ? exit_failures : exit_success;
}

BlockOpener::BlockOpener(const hydro_kx_keypair& recipient) : recipient_(recipient) {
    raw_.reserve((logging::max_block_characters - marker.size()) / 2);
    clear_.reserve(logging::max_protected_body_bytes);
}

BlockOpener::~BlockOpener() {
    hydro_memzero(&recipient_, sizeof recipient_);
    hydro_memzero(rx_, sizeof rx_);
    if (!clear_.empty()) {
        hydro_memzero(clear_.data(), clear_.size());
    }
}

bool BlockOpener::open(std::string_view hex, std::string_view& clear, std::string& reason) {
    raw_.resize(hex.size() / 2);
    if (hydro_hex2bin(raw_.data(), raw_.size(), hex.data(), hex.size(), nullptr, nullptr) !=
        static_cast<int>(raw_.size())) {
        reason = "not a [DATA] block (not hexadecimal)";
        return false;
    }
    const std::uint8_t* packet = raw_.data();
    if (const char* problem = public_key_problem(packet)) {
        // A writer's packet is its ephemeral public key, which always passes.
        reason = std::string("the [DATA] block was altered: its key-exchange packet is ") + problem;
        return false;
    }
    if (!have_packet_ || std::memcmp(packet1_, packet, sizeof packet1_) != 0) {
        hydro_kx_session_keypair keys;
        if (hydro_kx_n_2(&keys, packet, nullptr, &recipient_) != 0) {
            reason = "the [DATA] block cannot be opened with this key";
            return false;
        }
        std::memcpy(packet1_, packet, sizeof packet1_);
        std::memcpy(rx_, keys.rx, sizeof rx_);
        hydro_memzero(&keys, sizeof keys);
        have_packet_ = true;
    }
    const std::uint8_t* box = raw_.data() + hydro_kx_N_PACKET1BYTES;
    const std::size_t box_size = raw_.size() - hydro_kx_N_PACKET1BYTES;
    if (!clear_.empty()) {
        hydro_memzero(clear_.data(), clear_.size());
    }
    clear_.resize(box_size - hydro_secretbox_HEADERBYTES);
    const auto same_packet = [packet](const std::array<std::uint8_t, hydro_kx_N_PACKET1BYTES>& opened) {
        return std::memcmp(opened.data(), packet, opened.size()) == 0;
    };
    const bool known = std::any_of(opened_packets_.begin(), opened_packets_.end(), same_packet);
    if (hydro_secretbox_decrypt(clear_.data(), box, box_size, 0, "Launcher", rx_) != 0) {
        // With a packet whose key opened another block, the key is right: this block was changed.
        reason = known ? "the [DATA] block was altered: another block of its run opened with this key"
                       : "the [DATA] block cannot be opened with this key";
        return false;
    }
    if (!known && opened_packets_.size() < max_opened_packets) {
        opened_packets_.emplace_back();
        std::memcpy(opened_packets_.back().data(), packet, hydro_kx_N_PACKET1BYTES);
    }
    clear = clear_;
    return true;
}

namespace {

int run_command(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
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

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    try {
        return run_command(args, in, out, err);
    } catch (const std::bad_alloc&) {
        err << "velmora-logdata: out of memory\n";
    } catch (const std::exception& e) {
        err << "velmora-logdata: " << e.what() << '\n';
    }
    // What was written before the failure is kept.
    out.flush();
    return exit_usage;
}

}  // namespace velmora::logdata
