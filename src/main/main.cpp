/*
 * Hands the arguments to run_tesselbox and exits with its status.
 */
#include "main/entry.h"

int main(int argc, char** argv) { return run_tesselbox(argc, argv); }
