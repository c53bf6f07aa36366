// Entry point on POSIX systems: the argument bytes become the driver's UTF-16 wide strings,
// losslessly (from_native_bytes), so names that are not UTF-8 reach the file steps unchanged.

#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
    try {
        std::vector<std::wstring> arguments;
        arguments.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) arguments.push_back(velmora::updater::from_native_bytes(argv[i]));
        auto system = velmora::updater::make_native_system();
        return velmora::updater::run_updater(*system, arguments);
    } catch (...) {
        return 1;
    }
}
