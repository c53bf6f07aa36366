// velmora-consumer-loader LIBRARY STORE_URL PUBLIC_KEY: loads the shared library that carries the
// embedding code (consumer.cpp) with dlopen and runs it. Exit codes as velmora-consumer's; 3
// when the library cannot be loaded.

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: velmora-consumer-loader LIBRARY STORE_URL PUBLIC_KEY\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "velmora-consumer-loader: %s\n", dlerror());
        return 3;
    }
    using Run = int (*)(const char*, const char*);
    const auto run = reinterpret_cast<Run>(dlsym(library, "velmora_consumer_run"));
    if (run == nullptr) {
        std::fprintf(stderr, "velmora-consumer-loader: %s\n", dlerror());
        return 3;
    }
    return run(argv[2], argv[3]);
}
