// The program check on crafted files: what passes, and the clause that says why the rest does
// not (it ends up in the log line "Cannot install <file>: <clause> (error code N). ...").

#include "driver/program_image.h"

#include <string>

#include <gtest/gtest.h>

#include "crafted_programs.h"

namespace {

using velmora::updater::ElfMachine;
using velmora::updater::linux_program_problem;
using velmora::updater::program_head_size;
using velmora::updater::windows_program_problem;
using velmora::updater::testing::ElfProgram;
using velmora::updater::testing::PeImage;
using velmora::updater::testing::put;

const std::string html_page = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head></html>\n";

// The file as the systems hand it to the check: its first program_head_size bytes and its size.
std::string windows_verdict(const std::string& file) {
    return windows_program_problem(std::string_view(file).substr(0, program_head_size), file.size());
}

TEST(WindowsProgramCheck, TableOfFiles) {
    auto pe = [](auto change) {
        PeImage image;
        change(image);
        return image.bytes();
    };
    auto cut = [](std::string bytes, std::size_t size) { return bytes.substr(0, size); };
    const std::string valid = PeImage().bytes();
    std::string far_headers(70000, '\0');
    far_headers.replace(0, 2, "MZ");
    put(far_headers, 0x3c, 66000, 4);
    std::string no_pe = valid;
    no_pe.replace(0x80, 4, "NE\0\0", 4);
    std::string huge_offset = valid;
    put(huge_offset, 0x3c, 0xfffffff0u, 4);
    struct Row {
        const char* name;
        std::string file;
        std::string problem;
    };
    // clang-format off
    const Row rows[] = {
        {"i386", valid, ""},
        {"amd64", pe([](PeImage& p) { p.machine = 0x8664; p.characteristics = 0x0022; }), ""},
        {"arm64", pe([](PeImage& p) { p.machine = 0xaa64; p.characteristics = 0x0022; }), ""},
        {"a signature and data past the sections", valid + std::string(5000, 'x'), ""},
        {"a bss section without raw data", pe([](PeImage& p) { p.last_raw_offset = 0; p.last_raw_size = 0; }), ""},
        {"an HTML page", html_page, "it is not a Windows program (it does not start with \"MZ\")"},
        {"one byte", "M", "it is not a Windows program (it does not start with \"MZ\")"},
        {"an ELF program", ElfProgram().bytes(), "it is not a Windows program (it does not start with \"MZ\")"},
        {"cut in the DOS header", cut(valid, 40), "it is cut short (the DOS header ends at byte 64, the file has 40)"},
        {"cut in the PE header", cut(valid, 0x90), "it is cut short (the PE header ends at byte 152, the file has 144)"},
        {"cut in the optional header", cut(valid, 0x100),
         "it is cut short (the optional header ends at byte 376, the file has 256)"},
        {"cut in the section table", cut(valid, 0x190),
         "it is cut short (the section table ends at byte 456, the file has 400)"},
        {"cut in the first section", cut(valid, 0x300),
         "it is cut short (section \".text\" ends at byte 1024, the file has 768)"},
        {"cut in the last section", cut(valid, 0x5ff),
         "it is cut short (section \".rsrc\" ends at byte 1536, the file has 1535)"},
        {"a section past the end", pe([](PeImage& p) { p.last_raw_offset = 0x10000; }),
         "it is cut short (section \".rsrc\" ends at byte 66048, the file has 1536)"},
        {"a section whose end wraps round", pe([](PeImage& p) { p.last_raw_offset = 0xffffff00u; }),
         "it is cut short (section \".rsrc\" ends at byte 4294967552, the file has 1536)"},
        {"65535 sections", pe([](PeImage& p) { p.sections = 0xffff; }),
         "it is cut short (the section table ends at byte 2621776, the file has 1536)"},
        {"a PE header offset past the end", huge_offset,
         "it is cut short (the PE header ends at byte 4294967304, the file has 1536)"},
        {"headers beyond the head", far_headers,
         "it is not a program this updater installs (the PE header lies beyond the first 65536 bytes)"},
        {"a DOS program", no_pe, "it is not a Windows program (no \"PE\" signature at byte 128)"},
        {"ARM (32-bit)", pe([](PeImage& p) { p.machine = 0x01c4; }),
         "it is a program for another machine (machine type 0x01c4; Windows runs i386, amd64 and arm64 programs)"},
        {"Itanium", pe([](PeImage& p) { p.machine = 0x0200; }),
         "it is a program for another machine (machine type 0x0200; Windows runs i386, amd64 and arm64 programs)"},
        {"i386 with a PE32+ header", pe([](PeImage& p) { p.magic = 0x20b; }),
         "it is not a valid Windows program (optional header magic 0x020b for machine type 0x014c)"},
        {"a DLL", pe([](PeImage& p) { p.characteristics = 0x2102; }), "it is a library (DLL), not a program"},
        {"an object file's flags", pe([](PeImage& p) { p.characteristics = 0x0100; }),
         "it is not marked as an executable image"},
    };
    // clang-format on
    for (const Row& row : rows) {
        EXPECT_EQ(windows_verdict(row.file), row.problem) << row.name;
    }
}

constexpr ElfMachine x86_64{2, 1, 62};

std::string linux_verdict(const std::string& file, ElfMachine machine = x86_64) {
    return linux_program_problem(std::string_view(file).substr(0, program_head_size), file.size(), machine);
}

TEST(LinuxProgramCheck, TableOfFiles) {
    auto elf = [](auto change) {
        ElfProgram program;
        change(program);
        return program.bytes();
    };
    const std::string valid = ElfProgram().bytes();
    struct Row {
        const char* name;
        std::string file;
        ElfMachine machine;
        std::string problem;
    };
    constexpr ElfMachine i386{1, 1, 3};
    constexpr ElfMachine s390x{2, 2, 22};
    const std::string neither =
        "it is neither a program for this system nor a script (it starts with neither an ELF signature nor \"#!\")";
    // clang-format off
    const Row rows[] = {
        {"a 64-bit program", valid, x86_64, ""},
        {"an EXEC program", elf([](ElfProgram& p) { p.type = 2; }), x86_64, ""},
        {"a 32-bit program", elf([](ElfProgram& p) { p.elf_class = 1; p.machine = 3; }), i386, ""},
        {"a big-endian program", elf([](ElfProgram& p) { p.byte_order = 2; p.machine = 22; }), s390x, ""},
        {"a script", "#!/bin/sh\necho hi\n", x86_64, ""},
        {"just #!", "#!", x86_64, ""},
        {"an HTML page", html_page, x86_64, neither},
        {"a Windows program", PeImage().bytes(), x86_64, neither},
        {"a shell script without #!", "echo hi\n", x86_64, neither},
        {"three bytes of ELF", "\x7f" "EL", x86_64, neither},
        {"cut in the identification", valid.substr(0, 10), x86_64,
         "it is cut short (the ELF identification ends at byte 16, the file has 10)"},
        {"cut in the header", valid.substr(0, 40), x86_64,
         "it is cut short (the ELF header ends at byte 64, the file has 40)"},
        {"cut in the program headers", valid.substr(0, 100), x86_64,
         "it is cut short (the program header table ends at byte 176, the file has 100)"},
        {"cut in the segment", valid.substr(0, 0x1ff), x86_64,
         "it is cut short (loadable segment 1 ends at byte 512, the file has 511)"},
        {"a segment past the end", elf([](ElfProgram& p) { p.load_offset = 0x1000; }), x86_64,
         "it is cut short (loadable segment 1 ends at byte 4608, the file has 512)"},
        {"a segment whose end wraps round", elf([](ElfProgram& p) { p.load_offset = ~std::uint64_t{0} - 4; }),
         x86_64, "it is cut short (loadable segment 1 ends at byte 2^64 or beyond, the file has 512)"},
        {"program headers past the end", elf([](ElfProgram& p) { p.table_offset = 0x100000; }), x86_64,
         "it is cut short (the program header table ends at byte 1048688, the file has 512)"},
        {"a 32-bit program here", elf([](ElfProgram& p) { p.elf_class = 1; p.machine = 3; }), x86_64,
         "it is a 32-bit program; this system runs 64-bit ones"},
        {"a big-endian program here", elf([](ElfProgram& p) { p.byte_order = 2; }), x86_64,
         "it is a big-endian program; this system runs little-endian ones"},
        {"an arm64 program", elf([](ElfProgram& p) { p.machine = 183; }), x86_64,
         "it is a program for another machine (ELF machine 183; this system runs 62)"},
        {"an object file", elf([](ElfProgram& p) { p.type = 1; }), x86_64, "it is not a program (ELF type 1)"},
        {"a core file", elf([](ElfProgram& p) { p.type = 4; }), x86_64, "it is not a program (ELF type 4)"},
        {"no program headers", elf([](ElfProgram& p) { p.entries = 0; }), x86_64,
         "it is not a valid program (0 program headers of 56 bytes)"},
        {"program headers of the wrong size", elf([](ElfProgram& p) { p.entry_size = 32; }), x86_64,
         "it is not a valid program (2 program headers of 32 bytes)"},
        {"no loadable segment", elf([](ElfProgram& p) { p.segment_type = 4; }), x86_64,
         "it is not a valid program (it has no loadable segment)"},
    };
    // clang-format on
    for (const Row& row : rows) {
        EXPECT_EQ(linux_verdict(row.file, row.machine), row.problem) << row.name;
    }
}

// Only the head is read: a header past it is refused even when the file is long enough.
TEST(LinuxProgramCheck, HeadersBeyondTheHeadAreRefused) {
    ElfProgram far;
    far.table_offset = program_head_size + 8;
    std::string file = far.bytes();
    file.resize(program_head_size + 4096, '\0');
    EXPECT_EQ(linux_verdict(file),
              "it is not a program this updater installs (the program header table lies beyond the first 65536 bytes)");
}

}  // namespace
