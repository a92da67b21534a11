/*
 * Runs RunMain on the command line and exits with its result.
 */
#include "node/startup.h"

int main(int argc, char** argv) { return varnak::RunMain(argc, argv); }
