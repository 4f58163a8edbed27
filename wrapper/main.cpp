// keldrun: runs one KAVRO job inside a VirtualBox VM.
#include "wrapper/startup.h"

int main(int argc, char** argv) {
    return wrapper_main(argc, argv);
}
