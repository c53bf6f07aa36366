#include "LogData.h"

#include <iostream>

int main(int argc, char** argv)
{
    velmora::logdata::use_binary_stdio();
    std::ios::sync_with_stdio(false);
    const int code = velmora::logdata::run(velmora::logdata::utf8_arguments(argc, argv), std::cin, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
