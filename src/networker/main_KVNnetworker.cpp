/*
 * Hands the command line to networker_main, whose result becomes the exit status.
 */
#include "networker/networker.h"

int main(int argc, char** argv) { return kvn::networker_main(argc, argv); }
