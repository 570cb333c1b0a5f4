#pragma once

namespace korvane::razoverez {

// The whole run of ovx_razoverez: command line, listing or mixing, shutdown; the exit code.
int runRazoveRez(int argc, char** argv);

}  // namespace korvane::razoverez
