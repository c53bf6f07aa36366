#pragma once

// Whether a file can start as a program: the header checks the updater makes before it moves the
// launcher aside, so that a download that is no program for this system (cut short, an error
// page saved as the download, a program for another system) is never installed.
//
// Pure byte parsing of a file's first bytes (`head`: the first program_head_size bytes, or the
// whole file when it is shorter) and its size; each platform's system picks its rule. Every
// answer is "" when the file passes, else a clause that completes "Cannot install <file>: ",
// for example "it is cut short (section ".rsrc" ends at byte 9216, the file has 4096)".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::updater {

// How much of a file the checks read. Every header they look at must lie within it; no linker
// puts the headers of a program further in.
inline constexpr std::size_t program_head_size = 64 * 1024;

// Windows: a PE image. "MZ", a "PE\0\0" signature at e_lfanew, a machine type Windows runs
// (i386, amd64, arm64) with the optional header that belongs to it (PE32 for i386, PE32+ for
// the others), marked as an executable image and not as a DLL, and the raw data of every
// section inside the file.
std::string windows_program_problem(std::string_view head, std::uint64_t size);

// The ELF identity a Linux system runs: class (1: 32-bit, 2: 64-bit), byte order (1: little,
// 2: big endian) and machine (e_machine).
struct ElfMachine {
    unsigned char elf_class = 0;
    unsigned char byte_order = 0;
    std::uint16_t machine = 0;
};

// Linux: a file starting with "#!" (a script; its interpreter is the system's affair), or an
// ELF program (type EXEC or DYN) of `machine`, whose program headers, and the file bytes of each
// loadable segment, lie inside the file.
std::string linux_program_problem(std::string_view head, std::uint64_t size, ElfMachine machine);

}  // namespace velmora::updater
