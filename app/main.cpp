#include "app/run.h"

int main(int argc, char** argv) {
    return hsflash_main(argc, argv);
}
