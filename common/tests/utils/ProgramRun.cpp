/*
 * Reads a stream in blocks until fread yields nothing, at its end or on an error, and leaves it
 * open.
 */
#include "ProgramRun.h"

namespace velmora::testing {

std::string read_all(std::FILE* stream) {
    std::string bytes;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        bytes.append(buffer, got);
    }
    return bytes;
}

}  // namespace velmora::testing
