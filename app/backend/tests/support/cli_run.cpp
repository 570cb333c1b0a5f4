/*
 * Starts the command line program through /bin/sh, polls about ten seconds for its end, and reads
 * its exit code and both output files back into one result.
 */
#include "cli_run.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/backend/lib/child_process.h"
#include "platform/tests/support/file_text.h"

namespace korvane::testing {

CliRun runCli(const std::string& dir, const std::vector<std::string>& words) {
  std::string cli = std::string(KORVANE_BUILD_DIR) + "/cli/korvane-cli";
  // The words travel as shell parameters and so need no quoting. With exec the program takes over
  // the shell's process, so waiting and killing reach the program itself.
  std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", cli};
  args.insert(args.end(), words.begin(), words.end());
  ::setenv("OUT", (dir + "/out").c_str(), 1);
  ::setenv("ERR", (dir + "/err").c_str(), 1);
  Outcome<ChildProcess> c = ChildProcess::start("/bin/sh", args);
  CliRun run;
  if (!c.ok()) return run;
  for (int i = 0; i < 1000; ++i) {
    if (auto s = c.value().tryWait()) {
      run.exitCode = WIFEXITED(*s) ? WEXITSTATUS(*s) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.value().kill();  // one that has not ended by now does not outlive the test
  run.out = fileText(dir + "/out");
  run.err = fileText(dir + "/err");
  return run;
}

}  // namespace korvane::testing
