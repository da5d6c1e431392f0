#include "networker/networker.h"

int main(int argc, char** argv) { kvn::networker_main(argc, argv); }
