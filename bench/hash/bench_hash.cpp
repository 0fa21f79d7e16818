// Prints FileHash::sha256 of the file named on the command line.
#include "FileHash.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_hash <file>\n");
        return 2;
    }
    try {
        std::printf("%s\n", korvanel::FileHash::sha256(argv[1]).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_hash: %s\n", e.what());
        return 1;
    }
    return 0;
}
