// A loopback server with a scripted publisher, for the browser test of the Live Tune page.
//
//   live_tune_harness PORT      (0: a free port)
// prints "port N" once it serves, then reads commands from standard input, one a line, and
// answers each with "ok" (or "error: ...") on standard output:
//   publish TEXT   publish TEXT as the live state (the rest of the line, as is)
//   down           stop serving (the port is closed)
//   up             serve again on the same port
//   quit           exit

#include <signal.h>

#include <iostream>
#include <memory>
#include <string>

#include "app/backend/overlay/http_server.h"

int main(int argc, char** argv) {
  using namespace korvane;
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::cerr << "usage: live_tune_harness PORT\n";
    return 2;
  }
  int port = std::atoi(argv[1]);
  Overlay overlay;
  std::unique_ptr<LoopbackServer> server;
  auto up = [&]() -> std::string {
    Outcome<int> fd = bindLoopback(static_cast<std::uint16_t>(port));
    if (!fd.ok()) return "error: " + fd.error();
    server = std::make_unique<LoopbackServer>(fd.value(), overlay.live, overlay.control);
    port = server->port();
    return "ok";
  };
  std::string first = up();
  if (first != "ok") {
    std::cout << first << std::endl;
    return 1;
  }
  std::cout << "port " << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("publish ", 0) == 0) {
      overlay.live->publish(line.substr(8));
      std::cout << "ok" << std::endl;
    } else if (line == "down") {
      server.reset();
      std::cout << "ok" << std::endl;
    } else if (line == "up") {
      std::cout << (server ? "ok" : up()) << std::endl;
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "error: unknown command" << std::endl;
    }
  }
  return 0;
}
