#include "LogData.h"

#include <cstdio>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    try {
        velmora::logdata::prepare_standard_streams();
        std::ios::sync_with_stdio(false);
        // run has flushed and checked standard output and answers its own exceptions.
        return velmora::logdata::run(velmora::logdata::utf8_arguments(argc, argv), std::cin, std::cout, std::cerr);
    } catch (...) {
        // The arguments could not be had (out of memory): a usage error rather than an abort.
        std::fputs("velmora-logdata: out of memory\n", stderr);
        return velmora::logdata::exit_usage;
    }
}
