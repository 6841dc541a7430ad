// filtrella: a multi-threaded caching and filtering forward proxy.
#include "app/startup.h"

int main(int argc, char** argv) {
    return frella_main(argc, argv);
}
