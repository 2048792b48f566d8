// The executable's entry point: everything lives in the launcher.
#include "launcher.h"

int main(int argc, char** argv) { return launcher::process_start(argc, argv); }
