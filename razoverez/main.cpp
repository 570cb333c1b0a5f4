/*
 * Hands the command line to runRazoveRez and returns its result as the exit code.
 */
#include "razoverez/razoverez_run.h"

int main(int argc, char** argv) { return korvane::razoverez::runRazoveRez(argc, argv); }
