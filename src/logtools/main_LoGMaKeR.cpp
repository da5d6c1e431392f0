/*
 * Program entry that hands its arguments to logmaker_main and returns its status.
 */
#include "logtools/logtools.h"

int main(int argc, char** argv) { return kvn::logmaker_main(argc, argv); }
