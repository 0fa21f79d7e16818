// Prints, one per line, the ids of the other processes that hold the file
// named by the only argument open.
#include "FileOpeners.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvanel-openers <path>\n");
        return 2;
    }
    for (pid_t pid : korvanel::FileOpeners::foreignPids(argv[1])) {
        std::printf("%d\n", static_cast<int>(pid));
    }
    return 0;
}
