// process() and deinterleave() allocate and free nothing, also while a new renderer and a new
// equaliser are handed over and faded in. Every global allocation function is replaced to count
// calls made while the audio path runs.
#include "relay/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "relay/hrir_set.h"
#include "relay/tests/support/processor_fixture.h"

using namespace korvane::relay;

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> frees{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* allocateAligned(std::size_t n, std::size_t align) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  n = (n + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, n ? n : align)) return p;
  throw std::bad_alloc();
}
void release(void* p) {
  if (p && counting.load(std::memory_order_relaxed)) frees.fetch_add(1);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocateAligned(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateAligned(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

TEST(ProcessorAllocations, AudioPathAllocatesAndFreesNothing) {
  // The counter itself must see allocations, or a pass would mean nothing.
  counting = true;
  auto* probe = new int(1);
  delete probe;
  counting = false;
  ASSERT_EQ(allocations.exchange(0), 1);
  ASSERT_EQ(frees.exchange(0), 1);

  for (int channels : {2, 8}) {
    SCOPED_TRACE(channels);
    LiveControl live;
    Processor p;
    ASSERT_NO_FATAL_FAILURE(
        configureOrFail(p, settingsFor("synthetic"), channels, channels == 8 ? 0x63F : 0));
    std::string err;
    p.live = &live;

    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<float> in(static_cast<std::size_t>(channels) * 32);
    for (auto& v : in) v = g(rng);

    // Built on this (control) thread, then handed over while the audio path is counted.
    auto renderer = loadBinauralRenderer("synthetic", 48000, 32, err, nullptr);
    ASSERT_NE(renderer, nullptr);
    PeqSpec spec;
    ASSERT_TRUE(
        parseParametricEq("Preamp: -3 dB\nFilter 1: ON PK Fc 1000 Hz Gain 4 dB Q 1\n", spec));
    auto eq = std::make_unique<EqCascade>();
    eq->prepare(spec, 48000, 2);
    offerRenderer(live, std::move(renderer));
    offerEq(live, std::move(eq));
    live.upmix = 1;
    live.boostDb = 12;  // drives the limiter

    counting = true;
    for (int b = 0; b < 200; ++b) {
      if (b == 100) live.bypass = true;
      if (b == 120) live.mute = true;
      if (b == 140) {
        live.bypass = false;
        live.mute = false;
        live.upmix = 3;
      }
      p.feed(in.data(), 16, [](const float*) {});  // half a block: nothing processed yet
      p.feed(in.data() + 16 * channels, 16, [](const float*) {});
    }
    counting = false;
    EXPECT_EQ(allocations.exchange(0), 0);
    EXPECT_EQ(frees.exchange(0), 0);
    // The hand-overs really happened inside the counted stretch.
    EXPECT_NE(live.retiredRenderer.load(), nullptr);
    EXPECT_NE(live.retiredEq.load(), nullptr);
    EXPECT_EQ(live.pendingRenderer.load(), nullptr);
    EXPECT_EQ(live.pendingEq.load(), nullptr);
    EXPECT_GT(p.limitedBlocks.load(), 0);
  }
}

}  // namespace
