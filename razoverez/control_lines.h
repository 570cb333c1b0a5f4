#pragma once
// Control lines on standard input: "gain INDEX DB", "cuelift N", "peakshield 0|1", "pause 0|1"
// and "quit", each turned into one store. Lines that match none are dropped without a word.
#include <cstddef>
#include <memory>
#include <string>

#include "razoverez/mix_source.h"
#include "razoverez/tap_flags.h"

namespace korvane::razoverez {

// Carries out one line (without its line feed); answers whether it matched a command.
bool applyControlLine(std::string line, SourceList& sources, TapFlags& flags);

// What the detached reader needs for as long as it may run: it shares the run's sources and
// flags, so they outlive it.
struct TapShared {
  TapFlags flags;
  SourceList sources;
};

// The longest control line taken; a longer one is dropped with one message on standard error.
inline constexpr std::size_t kMaxControlLine = 4096;

// Body of the control-line reader: reads standard input (fd) line by line until its end, a read
// error or stop.
void stdinControlThread(std::shared_ptr<TapShared> shared, int fd = 0);

}  // namespace korvane::razoverez
