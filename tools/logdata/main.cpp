#include "LogData.h"

#include <iostream>

int main(int argc, char** argv) {
    velmora::logdata::prepare_standard_streams();
    std::ios::sync_with_stdio(false);
    const int code =
        velmora::logdata::run(velmora::logdata::utf8_arguments(argc, argv), std::cin, std::cout, std::cerr);
    // run has flushed and checked standard output; nothing is left to fail here.
    return code;
}
