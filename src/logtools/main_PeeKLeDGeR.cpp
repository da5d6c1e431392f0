/*
 * Program entry that hands its arguments to peekledger_main and returns its status.
 */
#include "logtools/logtools.h"

int main(int argc, char** argv) { return kvn::peekledger_main(argc, argv); }
