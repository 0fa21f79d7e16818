#include "KorvanelDeskMain.h"

int main(int argc, char** argv) {
    return korvanel::KorvanelDeskMain::main(argc, argv);
}
