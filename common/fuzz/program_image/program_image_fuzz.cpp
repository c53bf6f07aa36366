// The program check on arbitrary files. Rules:
//   - a file either rule accepts starts as that rule says ("MZ"; "\x7fELF" or "#!");
//   - an accepted file stays accepted with more bytes after its end (nothing it needs is lost by
//     growing);
//   - cut to fewer bytes than its headers need, a PE image is never accepted (the DOS header alone
//     is 64 bytes), nor an ELF program shorter than its 52- or 64-byte header.
// The ELF rule runs for x86-64 and for the identity the file itself claims (class, byte order
// and machine from its header), so that the rule's deeper checks are reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "driver/program_image.h"

namespace {

using velmora::updater::ElfMachine;
using velmora::updater::linux_program_problem;
using velmora::updater::windows_program_problem;

void check_windows(std::string_view file) {
    const std::string verdict = windows_program_problem(file, file.size());
    if (!verdict.empty()) return;
    VELMORA_FUZZ_CHECK(file.size() >= 64 && file.substr(0, 2) == "MZ", "accepted without \"MZ\" and a DOS header");
    const std::string grown = std::string(file) + std::string(100, '\xcc');
    VELMORA_FUZZ_CHECK(windows_program_problem(grown, grown.size()).empty(), "refused once grown");
    VELMORA_FUZZ_CHECK(windows_program_problem(file, file.size() + (std::uint64_t{1} << 40)).empty(),
                       "refused as a longer file");
}

void check_linux(std::string_view file, ElfMachine machine) {
    const std::string verdict = linux_program_problem(file, file.size(), machine);
    if (!verdict.empty()) return;
    const bool script = file.substr(0, 2) == "#!";
    VELMORA_FUZZ_CHECK(script || file.substr(0, 4) == std::string_view("\x7f"
                                                                       "ELF",
                                                                       4),
                       "accepted without an ELF signature or \"#!\"");
    VELMORA_FUZZ_CHECK(script || file.size() >= (machine.elf_class == 2 ? 64u : 52u),
                       "accepted shorter than its ELF header");
    const std::string grown = std::string(file) + std::string(100, '\0');
    VELMORA_FUZZ_CHECK(linux_program_problem(grown, grown.size(), machine).empty(), "refused once grown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    check_windows(file);
    check_linux(file, ElfMachine{2, 1, 62});
    if (size >= 20) {
        ElfMachine claimed;
        claimed.elf_class = static_cast<unsigned char>(file[4]);
        claimed.byte_order = static_cast<unsigned char>(file[5]);
        const auto a = static_cast<unsigned char>(file[18]), b = static_cast<unsigned char>(file[19]);
        claimed.machine = static_cast<std::uint16_t>(claimed.byte_order == 2 ? (a << 8) | b : (b << 8) | a);
        check_linux(file, claimed);
    }
    return 0;
}
