#pragma once

// Small program files made byte by byte for the tests of the program check: a PE image and an
// ELF program that pass it, and the knobs to spoil each header field the check reads.

#include <cstdint>
#include <string>

namespace velmora::updater::testing {

inline void put(std::string& bytes, std::size_t at, std::uint64_t value, unsigned width, bool big_endian = false) {
    if (bytes.size() < at + width) bytes.resize(at + width, '\0');
    for (unsigned i = 0; i < width; ++i) {
        const unsigned shift = 8 * (big_endian ? width - 1 - i : i);
        bytes[at + i] = static_cast<char>((value >> shift) & 0xffu);
    }
}

struct PeImage {
    std::uint16_t machine = 0x014c;          // i386
    std::uint16_t magic = 0;                 // 0: the one of the machine
    std::uint16_t characteristics = 0x0102;  // executable image, 32-bit machine
    std::uint32_t pe_offset = 0x80;
    std::uint16_t sections = 2;
    // Raw data of the last section (offset, size); by default it ends the file.
    std::uint32_t last_raw_offset = 0x400;
    std::uint32_t last_raw_size = 0x200;

    std::string bytes() const {
        std::string image(0x600, '\0');
        image[0] = 'M';
        image[1] = 'Z';
        put(image, 0x3c, pe_offset, 4);
        const std::size_t pe = pe_offset;
        image.replace(pe, 4, std::string("PE\0\0", 4));
        const bool plus = machine != 0x014c;
        const std::uint16_t optional_size = plus ? 240 : 224;
        put(image, pe + 4, machine, 2);
        put(image, pe + 6, sections, 2);
        put(image, pe + 20, optional_size, 2);
        put(image, pe + 22, characteristics, 2);
        put(image, pe + 24, magic ? magic : (plus ? 0x20b : 0x10b), 2);
        const std::size_t table = pe + 24 + optional_size;
        for (std::uint16_t i = 0; i < sections && i < 2; ++i) {
            const std::size_t at = table + 40u * i;
            image.replace(at, 8, std::string(i == 0 ? ".text\0\0\0" : ".rsrc\0\0\0", 8));
            const bool last = i + 1 == sections || i == 1;
            put(image, at + 16, last ? last_raw_size : 0x200, 4);
            put(image, at + 20, last ? last_raw_offset : 0x200, 4);
        }
        return image;
    }
};

struct ElfProgram {
    unsigned char elf_class = 2;     // 64-bit
    unsigned char byte_order = 1;    // little-endian
    std::uint16_t machine = 62;      // x86-64
    std::uint16_t type = 3;          // DYN
    std::uint64_t table_offset = 0;  // 0: right after the header
    std::uint16_t entries = 2;
    std::uint16_t entry_size = 0;    // 0: the one of the class
    std::uint32_t segment_type = 1;  // LOAD (the second entry)
    // File bytes of the loadable segment (offset, size); by default the whole file.
    std::uint64_t load_offset = 0;
    std::uint64_t load_size = 0x200;

    std::string bytes() const {
        const bool wide = elf_class == 2;
        const bool big = byte_order == 2;
        std::string image(0x200, '\0');
        image.replace(0, 4,
                      "\x7f"
                      "ELF");
        image[4] = static_cast<char>(elf_class);
        image[5] = static_cast<char>(byte_order);
        image[6] = 1;
        const std::uint64_t header = wide ? 64 : 52;
        const std::uint16_t size = entry_size ? entry_size : (wide ? 56 : 32);
        const std::uint64_t table = table_offset ? table_offset : header;
        put(image, 16, type, 2, big);
        put(image, 18, machine, 2, big);
        put(image, 20, 1, 4, big);
        if (wide) {
            put(image, 32, table, 8, big);
            put(image, 52, header, 2, big);
            put(image, 54, size, 2, big);
            put(image, 56, entries, 2, big);
        } else {
            put(image, 28, table, 4, big);
            put(image, 40, header, 2, big);
            put(image, 42, size, 2, big);
            put(image, 44, entries, 2, big);
        }
        // A PHDR entry, then the LOAD one (within the 0x200 bytes when the table is in place).
        if (table + 2u * size <= image.size() && entries >= 2) {
            put(image, static_cast<std::size_t>(table), 6, 4, big);
            const std::size_t at = static_cast<std::size_t>(table) + size;
            put(image, at, segment_type, 4, big);
            if (wide) {
                put(image, at + 8, load_offset, 8, big);
                put(image, at + 32, load_size, 8, big);
            } else {
                put(image, at + 4, load_offset, 4, big);
                put(image, at + 16, load_size, 4, big);
            }
        }
        return image;
    }
};

}  // namespace velmora::updater::testing
