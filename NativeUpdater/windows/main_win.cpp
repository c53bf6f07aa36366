// Entry point on Windows: wide arguments straight from the system.

#include <string>
#include <vector>

#include "driver/run.h"

int wmain(int argc, wchar_t** argv) {
    try {
        std::vector<std::wstring> arguments(argv, argv + argc);
        auto system = velmora::updater::make_native_system();
        return velmora::updater::run_updater(*system, arguments);
    } catch (...) {
        return 1;
    }
}
