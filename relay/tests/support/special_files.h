#pragma once
// Test helpers: files that are not regular files (FIFOs), for code that must refuse them instead
// of blocking on them.
#include <filesystem>
#include <functional>

namespace korvane::relay {

// Makes a FIFO at path; false when the system refuses.
bool makeFifo(const std::filesystem::path& path);

// Runs fn on its own thread. When it has not returned after a generous wait, the FIFO is opened
// for writing and closed again, which ends a read or open blocked on it, and fn is waited for.
// True when fn returned without that help.
bool returnsWithoutAWriter(const std::filesystem::path& fifo, const std::function<void()>& fn);

// Opens the FIFO for writing and closes it again, which ends an open or read blocked on it; for
// tests whose code under test may still be blocked on another thread.
void releaseFifoReaders(const std::filesystem::path& fifo);

}  // namespace korvane::relay
