// In-memory harness for the zita-convolver library (a peer of our convolver): convolves a
// multichannel float WAV with eight stereo HRIR WAV files (8 inputs x 2 ears) at a given block
// size, one block per process() call, and reports the CPU time of the processing loop.
//
// Usage: zita_convolve IN.wav HRIR_DIR BLOCK [OUT.wav]
// Prints: "zita block B: S s of audio in C s of CPU (Rx real time)".
#include <zita-convolver.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "float_wav.h"

namespace {

bool writeFloatWav(const std::string& path, const Wav& w) {
  std::ofstream f(path, std::ios::binary);
  const std::uint32_t bytes = static_cast<std::uint32_t>(w.samples.size() * 4);
  const std::uint32_t riff = 36 + bytes, fmtSize = 16, rate = w.rate,
                      byteRate = w.rate * w.channels * 4;
  const std::uint16_t tag = 3, ch = w.channels, align = w.channels * 4, bits = 32;
  f.write("RIFF", 4).write(reinterpret_cast<const char*>(&riff), 4).write("WAVEfmt ", 8);
  f.write(reinterpret_cast<const char*>(&fmtSize), 4).write(reinterpret_cast<const char*>(&tag), 2);
  f.write(reinterpret_cast<const char*>(&ch), 2).write(reinterpret_cast<const char*>(&rate), 4);
  f.write(reinterpret_cast<const char*>(&byteRate), 4)
      .write(reinterpret_cast<const char*>(&align), 2);
  f.write(reinterpret_cast<const char*>(&bits), 2)
      .write("data", 4)
      .write(reinterpret_cast<const char*>(&bytes), 4);
  f.write(reinterpret_cast<const char*>(w.samples.data()), bytes);
  return static_cast<bool>(f);
}

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zita_convolve IN.wav HRIR_DIR BLOCK [OUT.wav]\n");
    return 2;
  }
  Wav in;
  if (!readFloatWav(argv[1], in) || in.channels != 8) {
    std::fprintf(stderr, "zita_convolve: %s is not an 8-channel float WAV\n", argv[1]);
    return 1;
  }
  const unsigned block = static_cast<unsigned>(std::stoul(argv[3]));
  const char* names[8] = {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"};
  std::vector<std::vector<float>> h(16);
  unsigned longest = 0;
  for (int s = 0; s < 8; ++s) {
    Wav w;
    const std::string path = std::string(argv[2]) + "/" + names[s] + ".wav";
    if (!readFloatWav(path, w) || w.channels != 2) {
      std::fprintf(stderr, "zita_convolve: cannot read %s\n", path.c_str());
      return 1;
    }
    const std::size_t n = w.samples.size() / 2;
    for (int ear = 0; ear < 2; ++ear) {
      h[2 * s + ear].resize(n);
      for (std::size_t i = 0; i < n; ++i) h[2 * s + ear][i] = w.samples[2 * i + ear];
    }
    longest = std::max<unsigned>(longest, static_cast<unsigned>(n));
  }

  Convproc conv;
  // One partition size equal to the block where the library allows it (its smallest partition
  // is 64 frames): uniform partitions, no added latency.
  const unsigned part = std::max<unsigned>(block, Convproc::MINPART);
  conv.set_options(Convproc::OPT_VECTOR_MODE | Convproc::OPT_FFTW_MEASURE);
  if (conv.configure(8, 2, longest, block, part, part, 0.0f)) {
    std::fprintf(stderr, "zita_convolve: configure failed for block %u\n", block);
    return 1;
  }
  for (int s = 0; s < 8; ++s)
    for (int ear = 0; ear < 2; ++ear)
      conv.impdata_create(s, ear, 1, h[2 * s + ear].data(), 0,
                          static_cast<int>(h[2 * s + ear].size()));
  conv.start_process(0, 0);

  const std::size_t frames = in.samples.size() / 8;
  const std::size_t blocks = frames / block;
  Wav out;
  out.rate = in.rate;
  out.channels = 2;
  out.samples.resize(blocks * block * 2);
  const double t0 = cpuSeconds();
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* src = &in.samples[b * block * 8];
    for (int c = 0; c < 8; ++c) {
      float* dst = conv.inpdata(c);
      for (unsigned i = 0; i < block; ++i) dst[i] = src[i * 8 + c];
    }
    conv.process(true);
    const float* l = conv.outdata(0);
    const float* r = conv.outdata(1);
    float* o = &out.samples[b * block * 2];
    for (unsigned i = 0; i < block; ++i) {
      o[2 * i] = l[i];
      o[2 * i + 1] = r[i];
    }
  }
  const double cpu = cpuSeconds() - t0;
  conv.stop_process();
  conv.cleanup();
  const double audio = static_cast<double>(blocks * block) / in.rate;
  std::printf("zita block %u (partition %u): %.2f s of audio in %.3f s of CPU (%.0fx real time)\n",
              block, part, audio, cpu, audio / cpu);
  if (argc > 4 && !writeFloatWav(argv[4], out)) {
    std::fprintf(stderr, "zita_convolve: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
