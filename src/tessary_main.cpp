// The executable's entry point: everything lives in the launcher, and `--demo` in the demo.
#include "demo/demo.h"
#include "launcher.h"

int main(int argc, char** argv) { return launcher::process_start(argc, argv, demo::main); }
