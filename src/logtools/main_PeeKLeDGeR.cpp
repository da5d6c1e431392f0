#include "logtools/logtools.h"

int main(int argc, char** argv) { kvn::peekledger_main(argc, argv); }
