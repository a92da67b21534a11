/*
 * Hands the arguments and standard streams to RunCli and returns its status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return varnak::cli::RunCli(argc, argv, stdout, stderr); }
