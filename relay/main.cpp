/*
 * Process entry point: passes the arguments to relayMain and returns its status.
 */
#include "relay/relay_main.h"

int main(int argc, char** argv) { return korvane::relay::relayMain(argc, argv); }
