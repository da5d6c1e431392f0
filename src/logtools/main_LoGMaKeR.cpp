#include "logtools/logtools.h"

int main() { kvn::logmaker_main(); }
