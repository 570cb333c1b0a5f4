#include "relay/relay_main.h"

int main(int argc, char** argv) { return relayMain(argc, argv); }
