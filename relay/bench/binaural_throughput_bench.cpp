// In-memory throughput of the binaural renderer on a real file, shaped like the peer harness in
// scripts/bench.d/zita_convolve.cpp so that both are measured alike: the whole input is read
// first, then every block is de-interleaved, rendered (8 speakers x 2 ears) and interleaved, and
// only that loop is timed (CPU time of the process).
//
// Usage: relay_binaural_throughput_bench IN.wav HRIR_DIR BLOCK [OUT.wav]
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "relay/hrir_set.h"
#include "relay/wav_file.h"

using namespace korvane::relay;

namespace {

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IN.wav HRIR_DIR BLOCK [OUT.wav]\n", argv[0]);
    return 2;
  }
  WavData in;
  std::string err;
  if (!readWav(argv[1], in, &err) || in.channels != 8) {
    std::fprintf(stderr, "error: %s\n",
                 err.empty() ? "the input must have 8 channels" : err.c_str());
    return 1;
  }
  const std::size_t block = std::stoul(argv[3]);
  auto renderer = loadBinauralRenderer(argv[2], in.sampleRate, block, err, nullptr);
  if (!renderer) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    return 1;
  }
  const std::size_t blocks = in.frames() / block;
  std::vector<std::vector<float>> speakers(8, std::vector<float>(block));
  const float* ins[8];
  for (int s = 0; s < 8; ++s) ins[s] = speakers[s].data();
  std::vector<float> l(block), r(block);
  WavData out;
  out.sampleRate = in.sampleRate;
  out.channels = 2;
  out.samples.resize(blocks * block * 2);

  const double t0 = cpuSeconds();
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* src = &in.samples[b * block * 8];
    for (int c = 0; c < 8; ++c)
      for (std::size_t i = 0; i < block; ++i) speakers[c][i] = src[i * 8 + c];
    renderer->render(ins, l.data(), r.data());
    float* o = &out.samples[b * block * 2];
    for (std::size_t i = 0; i < block; ++i) {
      o[2 * i] = l[i];
      o[2 * i + 1] = r[i];
    }
  }
  const double cpu = cpuSeconds() - t0;
  const double audio = static_cast<double>(blocks * block) / in.sampleRate;
  std::printf("korvane block %zu: %.2f s of audio in %.3f s of CPU (%.0fx real time)\n", block,
              audio, cpu, audio / cpu);
  if (argc > 4 && !writeWav(argv[4], out, &err)) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
