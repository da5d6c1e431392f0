#include "logtools/logtools.h"

int main(int argc, char** argv) { kvn::logmaker_main(argc, argv); }
