// filtrella: a multi-threaded caching and filtering forward proxy.
#include "runtime/main.h"

int main(int argc, char** argv) {
    return frella_main(argc, argv);
}
