/*
 * Makes repeatable noise and settings, and drives a processor one block at a time.
 */
#include "relay/tests/support/processor_fixture.h"

#include <gtest/gtest.h>

#include <random>

std::vector<float> noise(std::size_t n, unsigned seed, float sigma) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, sigma);
    std::vector<float> v(n);
    // Samples are drawn in order, so noise(32, 1) equals the start of noise(64, 1).
    for (auto& x : v) x = g(rng);
    return v;
}

ProcessorSettings settingsFor(const std::string& hrir, std::size_t block) {
    ProcessorSettings s;
    s.rate = 48000;
    s.block = block;
    s.hrir = hrir;
    return s;
}

void configureOrFail(Processor& p, const ProcessorSettings& s, int channels, std::uint32_t mask) {
    std::string err;
    ASSERT_TRUE(p.configure(s, channels, buildChannelMap(channels, mask), err)) << err;
}

void processBlock(Processor& p, const float* frames) {
    p.deinterleave(frames, p.block);
    p.fill += p.block;
    p.process();
    // Resetting the count keeps one call's block from adding to the next.
    p.fill = 0;
}
