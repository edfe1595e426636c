// The whole life of one invocation: load the record, run the command, write the
// output once, return the exit status.
#pragma once

int run_tesselbox(int argc, char** argv);
