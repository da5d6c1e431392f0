// kvnhost: builds and inspects a host BBS's data set.
#include "tools/kvnhost.h"

int main(int argc, char** argv) { return kvn::kvnhost_main(argc, argv); }
