#include "driver/program_image.h"

#include <cstdio>

namespace velmora::updater {
namespace {

std::string hex4(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value & 0xffffu);
    return text;
}

// The file's bytes as far as the head holds them, read in one byte order.
class Bytes {
public:
    Bytes(std::string_view head, std::uint64_t size, bool big_endian = false)
        : head_(head), size_(size < head.size() ? head.size() : size), big_endian_(big_endian) {}

    std::uint64_t size() const { return size_; }

    // Why the `length` bytes at `offset` cannot be read: "" when they can. `what` names them.
    std::string missing(std::uint64_t offset, std::uint64_t length, const std::string& what) const {
        if (offset > size_ || length > size_ - offset) {
            return "it is cut short (" + what + " ends at byte " + end_text(offset, length) + ", the file has " +
                   std::to_string(size_) + ")";
        }
        if (offset + length > head_.size()) {
            return "it is not a program this updater installs (" + what + " lies beyond the first " +
                   std::to_string(program_head_size) + " bytes)";
        }
        return {};
    }

    // Little- or big-endian unsigned value of `width` bytes at `offset` (which missing() cleared).
    std::uint64_t read(std::uint64_t offset, unsigned width) const {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            const auto byte = static_cast<unsigned char>(head_[static_cast<std::size_t>(offset) + i]);
            if (big_endian_) {
                value = (value << 8) | byte;
            } else {
                value |= std::uint64_t{byte} << (8 * i);
            }
        }
        return value;
    }
    std::uint16_t u16(std::uint64_t offset) const { return static_cast<std::uint16_t>(read(offset, 2)); }
    std::uint32_t u32(std::uint64_t offset) const { return static_cast<std::uint32_t>(read(offset, 4)); }

private:
    static std::string end_text(std::uint64_t offset, std::uint64_t length) {
        // An end past 2^64 is shown as what it is, not wrapped round.
        if (length > UINT64_MAX - offset) return "2^64 or beyond";
        return std::to_string(offset + length);
    }

    std::string_view head_;
    std::uint64_t size_;
    bool big_endian_;
};

// ---- PE ----

constexpr std::uint16_t machine_i386 = 0x014c;
constexpr std::uint16_t machine_amd64 = 0x8664;
constexpr std::uint16_t machine_arm64 = 0xaa64;
constexpr std::uint16_t magic_pe32 = 0x10b;
constexpr std::uint16_t magic_pe32_plus = 0x20b;
constexpr std::uint16_t characteristic_executable = 0x0002;
constexpr std::uint16_t characteristic_dll = 0x2000;
constexpr std::uint64_t dos_header_size = 64;
constexpr std::uint64_t file_header_size = 20;
constexpr std::uint64_t section_header_size = 40;

std::string section_name(const Bytes& bytes, std::uint64_t at) {
    std::string name;
    for (unsigned i = 0; i < 8; ++i) {
        const auto c = static_cast<unsigned char>(bytes.read(at + i, 1));
        if (c == 0) break;
        name.push_back(c >= 0x20 && c < 0x7f && c != '"' ? static_cast<char>(c) : '?');
    }
    return "section \"" + name + "\"";
}

}  // namespace

std::string windows_program_problem(std::string_view head, std::uint64_t size) {
    const Bytes bytes(head, size);
    if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z') {
        return "it is not a Windows program (it does not start with \"MZ\")";
    }
    if (auto problem = bytes.missing(0, dos_header_size, "the DOS header"); !problem.empty()) return problem;
    const std::uint64_t pe = bytes.u32(0x3c);
    if (auto problem = bytes.missing(pe, 4 + file_header_size, "the PE header"); !problem.empty()) return problem;
    if (bytes.u32(pe) != 0x00004550u) {
        return "it is not a Windows program (no \"PE\" signature at byte " + std::to_string(pe) + ")";
    }
    const std::uint64_t file_header = pe + 4;
    const std::uint16_t machine = bytes.u16(file_header);
    const std::uint16_t sections = bytes.u16(file_header + 2);
    const std::uint16_t optional_size = bytes.u16(file_header + 16);
    const std::uint16_t characteristics = bytes.u16(file_header + 18);
    if (machine != machine_i386 && machine != machine_amd64 && machine != machine_arm64) {
        return "it is a program for another machine (machine type " + hex4(machine) +
               "; Windows runs i386, amd64 and arm64 programs)";
    }
    const std::uint64_t optional = file_header + file_header_size;
    if (auto problem = bytes.missing(optional, optional_size < 2 ? 2 : optional_size, "the optional header");
        !problem.empty()) {
        return problem;
    }
    const std::uint16_t magic = bytes.u16(optional);
    const std::uint16_t expected = machine == machine_i386 ? magic_pe32 : magic_pe32_plus;
    if (optional_size < 2 || magic != expected) {
        return "it is not a valid Windows program (optional header magic " + hex4(magic) + " for machine type " +
               hex4(machine) + ")";
    }
    if (characteristics & characteristic_dll) return "it is a library (DLL), not a program";
    if (!(characteristics & characteristic_executable)) return "it is not marked as an executable image";
    const std::uint64_t table = optional + optional_size;
    if (auto problem = bytes.missing(table, sections * section_header_size, "the section table"); !problem.empty()) {
        return problem;
    }
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::uint64_t at = table + i * section_header_size;
        const std::uint32_t raw_size = bytes.u32(at + 16);
        const std::uint32_t raw_offset = bytes.u32(at + 20);
        if (raw_size == 0) continue;  // uninitialised data only
        if (raw_offset > bytes.size() || raw_size > bytes.size() - raw_offset) {
            return "it is cut short (" + section_name(bytes, at) + " ends at byte " +
                   std::to_string(std::uint64_t{raw_offset} + raw_size) + ", the file has " +
                   std::to_string(bytes.size()) + ")";
        }
    }
    return {};
}

// ---- ELF ----

namespace {

constexpr std::uint16_t elf_type_exec = 2;
constexpr std::uint16_t elf_type_dyn = 3;
constexpr std::uint32_t segment_load = 1;

const char* class_name(unsigned value) { return value == 1 ? "32-bit" : value == 2 ? "64-bit" : "unknown-class"; }

const char* order_name(unsigned value) {
    return value == 1 ? "little-endian" : value == 2 ? "big-endian" : "unknown-byte-order";
}

}  // namespace

std::string linux_program_problem(std::string_view head, std::uint64_t size, ElfMachine machine) {
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') return {};
    if (head.size() < 4 || head.substr(0, 4) != std::string_view("\x7f"
                                                                 "ELF",
                                                                 4)) {
        return "it is neither a program for this system nor a script (it starts with neither an ELF signature nor "
               "\"#!\")";
    }
    const Bytes probe(head, size);
    if (auto problem = probe.missing(0, 16, "the ELF identification"); !problem.empty()) return problem;
    const auto elf_class = static_cast<unsigned char>(probe.read(4, 1));
    const auto order = static_cast<unsigned char>(probe.read(5, 1));
    if (elf_class != machine.elf_class) {
        return std::string("it is a ") + class_name(elf_class) + " program; this system runs " +
               class_name(machine.elf_class) + " ones";
    }
    if (order != machine.byte_order) {
        return std::string("it is a ") + order_name(order) + " program; this system runs " +
               order_name(machine.byte_order) + " ones";
    }
    const bool wide = elf_class == 2;
    const Bytes bytes(head, size, order == 2);
    const std::uint64_t header_size = wide ? 64 : 52;
    if (auto problem = bytes.missing(0, header_size, "the ELF header"); !problem.empty()) return problem;
    const std::uint16_t type = bytes.u16(16);
    const std::uint16_t elf_machine = bytes.u16(18);
    if (elf_machine != machine.machine) {
        return "it is a program for another machine (ELF machine " + std::to_string(elf_machine) +
               "; this system runs " + std::to_string(machine.machine) + ")";
    }
    if (type != elf_type_exec && type != elf_type_dyn) {
        return "it is not a program (ELF type " + std::to_string(type) + ")";
    }
    const std::uint64_t table = wide ? bytes.read(32, 8) : bytes.u32(28);
    const std::uint16_t entry_size = bytes.u16(wide ? 54 : 42);
    const std::uint16_t entries = bytes.u16(wide ? 56 : 44);
    const std::uint16_t expected_entry = wide ? 56 : 32;
    if (entry_size != expected_entry || entries == 0) {
        return "it is not a valid program (" + std::to_string(entries) + " program headers of " +
               std::to_string(entry_size) + " bytes)";
    }
    if (auto problem = bytes.missing(table, std::uint64_t{entries} * entry_size, "the program header table");
        !problem.empty()) {
        return problem;
    }
    bool loads = false;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t at = table + i * entry_size;
        if (bytes.u32(at) != segment_load) continue;
        loads = true;
        const std::uint64_t offset = wide ? bytes.read(at + 8, 8) : bytes.u32(at + 4);
        const std::uint64_t length = wide ? bytes.read(at + 32, 8) : bytes.u32(at + 16);
        if (offset > bytes.size() || length > bytes.size() - offset) {
            const std::string end =
                length > UINT64_MAX - offset ? std::string("2^64 or beyond") : std::to_string(offset + length);
            return "it is cut short (loadable segment " + std::to_string(i) + " ends at byte " + end +
                   ", the file has " + std::to_string(bytes.size()) + ")";
        }
    }
    if (!loads) return "it is not a valid program (it has no loadable segment)";
    return {};
}

}  // namespace velmora::updater
