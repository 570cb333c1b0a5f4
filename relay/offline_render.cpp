#include "relay/offline_render.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relay/processor.h"
#include "relay/wav_file.h"

namespace korvane::relay {

// The chain has no latency (overlap-save convolution, a limiter without look-ahead), so output
// frame i belongs to input frame i: every rendered frame is kept, from the first block on. One
// block of silence is fed after the input so that its last partial block is processed.
// The input is read and the output written a piece at a time.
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
  if (!processor.configure(settings, input.channels(), map, error, &log)) return failed();
  for (const auto& line : log) std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  const std::string& outPath = options.offlineOut;
  if (static_cast<std::uint64_t>(frames) * 8 + 36 > 0xFFFFFFFFull) {
    error = "too much audio for a WAV file: " + outPath;
    return failed();
  }

  constexpr std::size_t kPieceFrames = 8192;

  // Writing over the input itself: the whole input is read before the output is created.
  std::vector<float> whole;
  std::error_code ec;
  const bool sameFile = std::filesystem::equivalent(options.offlineIn, outPath, ec);
  if (sameFile && !input.readAll(whole, &error)) return failed();

  // A failed write removes its partial output only when that is a regular file this run created
  // or truncated: never what a link points through, a device, a FIFO, or the input itself. The
  // path is looked at without following a link, before and after the write.
  const auto regularOrNothing = [&](bool nothingToo) {
    std::error_code statError;
    const auto type = std::filesystem::symlink_status(outPath, statError).type();
    return type == std::filesystem::file_type::regular ||
           (nothingToo && type == std::filesystem::file_type::not_found);
  };
  const bool removable = !sameFile && regularOrNothing(true);

  std::ofstream file(outPath, std::ios::binary | std::ios::trunc);
  if (!file) {
    error = "cannot create " + outPath;
    return failed();
  }
  writeWavHeader(file, input.sampleRate(), 2, frames);
  const auto abandon = [&] {
    file.close();
    if (removable && regularOrNothing(false)) std::filesystem::remove(outPath, ec);
    return failed();
  };

  const std::size_t block = processor.block;
  std::vector<float> output;
  output.reserve((kPieceFrames + block) * 2);
  std::size_t kept = 0;  // output frames so far, at most the input's length
  const auto flush = [&] {
    file.write(reinterpret_cast<const char*>(output.data()),
               static_cast<std::streamsize>(output.size() * sizeof(float)));
    output.clear();
    return static_cast<bool>(file);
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

  if (sameFile) {
    for (std::size_t at = 0; at < frames; at += kPieceFrames) {
      feed(whole.data() + at * channels, std::min(kPieceFrames, frames - at));
      if (output.size() >= kPieceFrames * 2 && !flush()) {
        error = "cannot write " + outPath;
        return abandon();
      }
    }
  } else {
    std::vector<float> piece(kPieceFrames * channels);
    std::size_t got = 0;
    for (std::size_t at = 0; at < frames; at += got) {
      if (!input.read(piece.data(), kPieceFrames, got, &error)) return abandon();
      if (got == 0) {
        error = "cannot open " + options.offlineIn;
        return abandon();
      }
      feed(piece.data(), got);
      if (output.size() >= kPieceFrames * 2 && !flush()) {
        error = "cannot write " + outPath;
        return abandon();
      }
    }
  }
  const std::vector<float> silence(block * channels, 0.0f);
  feed(silence.data(), block);
  flush();
  file.close();
  if (file.fail()) {
    error = "cannot write " + outPath;
    return abandon();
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
