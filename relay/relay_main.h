#pragma once

namespace korvane::relay {

// The whole of the relay's main: command line, usage text, mode choice; returns the exit code.
int relayMain(int argc, char** argv);

}  // namespace korvane::relay
