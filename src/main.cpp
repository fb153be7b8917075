/*
 * Program entry point: hands the arguments to the command-line layer and returns its exit status.
 */
#include "cli/main.hpp"

int main(int argc, char** argv) { return vexa::cli::mainEntry(argc, argv); }
