// Entry point on POSIX systems: the UTF-8 arguments become the driver's UTF-16 wide strings.

#include <string>
#include <vector>

#include "NativeUpdaterWin32.h"

int main(int argc, char** argv) {
    try {
        std::vector<std::wstring> arguments;
        arguments.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) arguments.push_back(velmora::updater::to_wide(argv[i]));
        auto system = velmora::updater::make_native_system();
        return velmora::updater::run_updater(*system, arguments);
    } catch (...) {
        return 1;
    }
}
