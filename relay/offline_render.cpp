#include "relay/offline_render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/file_replacement.h"
#include "platform/base/held_fd.h"
#include "relay/processor.h"
#include "relay/wav_file.h"

namespace korvane::relay {

namespace {

// Where the rendered file goes. A regular file (or a path where nothing is yet) is written to a
// temporary file beside it and replaced only once the whole result is there, so that a failed
// render (a full disk, say) leaves an earlier file as it was; through a link, the file the link
// names is replaced and the link stays. A device or a FIFO is written straight, as it is, and so
// is a file in a folder that takes no new files.
class RenderOutput {
 public:
  // False when the output cannot be created.
  bool open(const std::string& path) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists || S_ISREG(st.st_mode)) {
      replacement_.emplace(path);
      if (replacement_->ok()) return true;
      // A file of the user's in a folder where no new file may be made is written in place.
      const int e = replacement_->error();
      replacement_.reset();
      if (!exists || (e != EACCES && e != EPERM)) return false;
    }
    direct_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return static_cast<bool>(direct_);
  }
  bool write(const void* data, std::size_t size) {
    if (replacement_) return replacement_->write(data, size);
    return platform::writeAllTo(direct_.get(), data, size) == 0;
  }
  // Completes the file: false when what was written did not all reach it.
  bool finish() {
    if (replacement_) return replacement_->commit();
    return ::close(direct_.release()) == 0;
  }

 private:
  std::optional<platform::FileReplacement> replacement_;
  platform::HeldFd direct_;
};

}  // namespace

// The chain has no latency (overlap-save convolution, a limiter without look-ahead), so output
// frame i belongs to input frame i: every rendered frame is kept, from the first block on. One
// block of silence is fed after the input so that its last partial block is processed.
// The input is read and the output written a piece at a time; naming the input as the output is
// safe, since the input is replaced only after the last piece is read.
int renderOffline(const Options& options) {
  WavReader input;
  std::string error;
  const auto failed = [&] {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 1;
  };
  if (!input.open(options.offlineIn, &error)) return failed();
  const std::size_t channels = static_cast<std::size_t>(input.channels());
  const std::size_t frames = static_cast<std::size_t>(input.frames());

  const std::vector<std::int32_t> map =
      buildChannelMap(input.channels(), input.channels() == 8 ? 0x63Fu : 0u);

  const ProcessorSettings settings = processorSettings(options, input.sampleRate());

  Processor processor;
  std::vector<std::string> log;
  if (!processor.prepare(settings, input.channels(), map, error, &log)) return failed();
  for (const auto& line : log) std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  const std::string& outPath = options.offlineOut;
  if (static_cast<std::uint64_t>(frames) * 8 + 36 > 0xFFFFFFFFull) {
    error = "too much audio for a WAV file: " + outPath;
    return failed();
  }

  constexpr std::size_t kPieceFrames = 8192;

  RenderOutput file;
  if (!file.open(outPath)) {
    error = "cannot create " + outPath;
    return failed();
  }
  const std::string header = wavHeader(input.sampleRate(), 2, frames);
  if (!file.write(header.data(), header.size())) {
    error = "cannot write " + outPath;
    return failed();
  }

  const std::size_t block = processor.block;
  std::vector<float> output;
  output.reserve((kPieceFrames + block) * 2);
  std::size_t kept = 0;  // output frames so far, at most the input's length
  const auto flush = [&] {
    const bool written = file.write(output.data(), output.size() * sizeof(float));
    output.clear();
    return written;
  };

  // The reported time is that of the processing alone, without reading and writing.
  std::chrono::steady_clock::duration busy{};
  const auto feed = [&](const float* data, std::size_t count) {
    const auto start = std::chrono::steady_clock::now();
    processor.feed(data, count, [&](const float* stereo) {
      const std::size_t keep = std::min(block, frames - kept);
      output.insert(output.end(), stereo, stereo + 2 * keep);
      kept += keep;
    });
    busy += std::chrono::steady_clock::now() - start;
  };

  std::vector<float> piece(kPieceFrames * channels);
  std::size_t got = 0;
  for (std::size_t at = 0; at < frames; at += got) {
    if (!input.read(piece.data(), kPieceFrames, got, &error)) return failed();
    if (got == 0) {
      error = "cannot open " + options.offlineIn;
      return failed();
    }
    feed(piece.data(), got);
    if (output.size() >= kPieceFrames * 2 && !flush()) {
      error = "cannot write " + outPath;
      return failed();
    }
  }
  const std::vector<float> silence(block * channels, 0.0f);
  feed(silence.data(), block);
  if (!flush() || !file.finish()) {
    error = "cannot write " + outPath;
    return failed();
  }

  const double seconds = static_cast<double>(frames) / input.sampleRate();
  const double elapsed =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(busy).count()) *
      1e-9;
  const double speed = elapsed > 0 ? seconds / elapsed : 0.0;
  std::printf(
      "rendered %.2f s of %d-ch audio in %.3f s (%.0fx real time), %d clipped blocks -> %s\n",
      seconds, input.channels(), elapsed, speed, processor.limitedBlocks.load(),
      options.offlineOut.c_str());
  return 0;
}

}  // namespace korvane::relay
