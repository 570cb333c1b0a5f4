#include "relay/offline_render.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "relay/processor.h"
#include "relay/wav_file.h"

// The chain has no latency (overlap-save convolution, a limiter without look-ahead), so output
// frame i belongs to input frame i: every rendered frame is kept, from the first block on. One
// block of silence is fed after the input so that its last partial block is processed.
int renderOffline(const Options& options) {
    WavData input;
    std::string error;
    if (!readWav(options.offlineIn, input, &error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }
    const std::size_t channels = static_cast<std::size_t>(input.channels);
    const std::size_t frames = input.frames();

    const std::vector<std::int32_t> map =
        buildChannelMap(input.channels, input.channels == 8 ? 0x63Fu : 0u);

    ProcessorSettings settings;
    settings.rate = input.sampleRate;
    settings.block = static_cast<std::size_t>(options.block);
    settings.hrir = options.hrir;
    settings.eq = options.eq;
    settings.gainDb = options.gainDb;
    settings.boostDb = options.boostDb;
    settings.balanceDb = options.balanceDb;
    settings.bypass = options.bypass;
    settings.upmix = options.upmix;

    Processor processor;
    std::vector<std::string> log;
    if (!processor.configure(settings, input.channels, map, error, &log)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }
    for (const auto& line : log) std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    const std::size_t block = processor.block;
    std::vector<float> output;
    output.reserve((frames + 2 * block) * 2);
    const std::vector<float> silence(block * channels, 0.0f);

    const auto feed = [&](const float* data, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            const std::size_t n = std::min(block - processor.fill, count - done);
            processor.deinterleave(data + done * channels, n);
            processor.fill += n;
            done += n;
            if (processor.fill == block) {
                processor.process();
                output.insert(output.end(), processor.interleaved.begin(), processor.interleaved.end());
                processor.fill = 0;
            }
        }
    };

    const auto start = std::chrono::steady_clock::now();
    feed(input.samples.data(), frames);
    feed(silence.data(), block);
    const auto end = std::chrono::steady_clock::now();

    output.resize(frames * 2, 0.0f);

    WavData result;
    result.sampleRate = input.sampleRate;
    result.channels = 2;
    result.samples = std::move(output);
    if (!writeWav(options.offlineOut, result, &error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }

    const double seconds = static_cast<double>(frames) / input.sampleRate;
    const double elapsed =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) * 1e-9;
    const double speed = elapsed > 0 ? seconds / elapsed : 0.0;
    std::printf("rendered %.2f s of %d-ch audio in %.3f s (%.0fx real time), %d clipped blocks -> %s\n",
                seconds, input.channels, elapsed, speed, processor.limitedBlocks.load(),
                options.offlineOut.c_str());
    return 0;
}
