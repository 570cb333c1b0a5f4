#include <csignal>
#include <iostream>

#include "cli/remote_command.h"

int main(int argc, char** argv) {
  // A peer that goes away must not end the program before it reports.
  std::signal(SIGPIPE, SIG_IGN);
  return korvane::cli::sendRemoteCommand(argc, argv, std::cout, std::cerr);
}
