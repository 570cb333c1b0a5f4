/*
 * Opens a simulated output endpoint through openRenderStream and checks the stream it reports, the
 * text it prints and the codes in that text. Each test passes JSON fields for the endpoint to
 * open(), which builds a one-device world, runs the call with stdout and stderr captured, tries
 * the client and hands back an Opened. By then the client, device and backend are gone, so the
 * tests assert on the recorded results alone.
 */
#include "relay/render_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio-common/endpoints.h"
#include "platform/audio/sim_world.h"

namespace korvane::relay {

namespace {

// One output endpoint "out" described by the JSON fields given, opened the way the engine does.
struct Opened {
  bool ok = false;
  RenderStream stream;
  std::string out, err;
  bool startable = false;
};

// deviceFields is spliced into the device's JSON object right after its name, so a non-empty value
// must begin with a comma.
Opened open(const std::string& deviceFields, bool exclusive, bool raw) {
  Opened result;
  std::string error;
  const std::string json =
      R"({"devices": [{"id": "out", "flow": "render", "name": "Headphones")" + deviceFields + "}]}";
  auto backend = korvane::audio::openSimWorld(json, "render.json", error);
  EXPECT_TRUE(backend) << error;
  // EXPECT_TRUE does not end the function, so this return keeps a null backend from being used; ok
  // stays false in what the caller gets.
  if (!backend) return result;
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  EXPECT_EQ(backend->createDeviceEnumerator(&enumerator), S_OK);
  EXPECT_EQ(enumerator->GetDevice(L"out", &device), S_OK);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  audio::Held<IAudioClient> client;
  // The capture spans openRenderStream alone, which lets the tests compare the whole output
  // exactly, including an empty one.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  result.ok = openRenderStream(device, exclusive, raw, client, result.stream, event);
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  // Success and a held client must go together: a failed open may not leave a client behind.
  EXPECT_EQ(result.ok, static_cast<bool>(client));
  if (client) {
    result.startable = client->Start() == S_OK;
    client->Stop();
  }
  // The client, device and enumerator all have to be released before liveObjects() is read, or the
  // helper's own references would count as leaks.
  client.reset();
  audio::releaseCom(device);
  audio::releaseCom(enumerator);
  CloseHandle(event);
  EXPECT_EQ(backend->liveObjects(), 0) << "a client was not released";
  return result;
}

TEST(OpenRenderStream, ExclusiveFloatTakenAtTheLowestPeriod) {
  const Opened o =
      open(R"(, "period": {"default": 10, "minimum": 3}, "exclusive": ["float32", "pcm16"])", true,
           false);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.stream.exclusive);
  EXPECT_EQ(o.stream.format.sampleType, SampleType::Float32);
  // 3 ms at 48 kHz: 48 x 3 = 144 frames.
  EXPECT_EQ(o.stream.bufferFrames, 144u);
  EXPECT_EQ(o.stream.periodFrames, o.stream.bufferFrames);
  EXPECT_DOUBLE_EQ(o.stream.periodMs, 3.0);
  EXPECT_TRUE(o.startable);  // initialised with its event, not started
}

TEST(OpenRenderStream, RefusedFormatsArePrintedUntilOneIsTaken) {
  const Opened o = open(R"(, "format": {"sample": "pcm24in32"}, "exclusive": [
        {"sample": "float32", "initialize": "0x88890008"},
        {"sample": "pcm32", "initialize": "E_FAIL"},
        "pcm24in32", "pcm16"])",
                        true, false);
  ASSERT_TRUE(o.ok);
  // Both formats fail at Initialize, so each gets a line with its code (E_FAIL prints as
  // 0x80004005). The third is taken, and pcm16 is never reported.
  EXPECT_EQ(o.out,
            "Output : exclusive 32/32-bit float refused (hr=0x88890008)\n"
            "Output : exclusive 32/32-bit PCM refused (hr=0x80004005)\n");
  EXPECT_TRUE(o.stream.exclusive);
  EXPECT_EQ(o.stream.format.sampleType, SampleType::Int32);  // 24 valid bits in 32
  EXPECT_EQ(o.stream.format.bits, 32u);
  // Two channels of 4 bytes each: the padding of the 24-bit samples counts.
  EXPECT_EQ(o.stream.format.blockAlign, 8u);
}

TEST(OpenRenderStream, NoExclusiveFormatSupportedFallsBackToShared) {
  const Opened o = open(R"(, "exclusive": [{"sample": "float32", "supported": "S_FALSE"},
        {"sample": "pcm16", "supported": "S_FALSE"}])",
                        true, false);
  ASSERT_TRUE(o.ok);
  // A format turned down with S_FALSE by the support check gets no "refused" line; just the
  // fallback is announced.
  EXPECT_EQ(o.out, "Output : exclusive mode unavailable, using shared mode\n");
  EXPECT_FALSE(o.stream.exclusive);
  EXPECT_EQ(o.stream.periodFrames, 480u);
  EXPECT_DOUBLE_EQ(o.stream.periodMs, 10.0);
  // At least a period and a quarter: 480 x 1.25 = 600.
  EXPECT_GE(o.stream.bufferFrames, 600u);
  EXPECT_EQ(o.stream.format.sampleType, SampleType::Float32);
}

TEST(OpenRenderStream, MisalignedBufferIsRetriedWithTheAlignedPeriod) {
  const Opened o = open(R"(, "align": 441, "exclusive": ["float32"])", true, false);
  ASSERT_TRUE(o.ok);
  // The misaligned attempt is not reported as a refusal, since the retry succeeds with the same
  // format.
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.stream.exclusive);
  EXPECT_EQ(o.stream.bufferFrames, 441u);
  // 441 frames / 48 frames per ms = 9.1875 ms.
  EXPECT_DOUBLE_EQ(o.stream.periodMs, 9.1875);  // 91875 x 100 ns
}

TEST(OpenRenderStream, RawModeOnlyWhereTheDriverOffersIt) {
  struct Case {
    const char* fields;
    bool exclusive;
    bool raw;
    // True where raw is both asked for and offered; a stream denied raw must still open.
    bool granted;
  };
  const Case cases[] = {
      {R"(, "raw": false, "exclusive": ["float32"])", true, true, false},
      {R"(, "raw": true, "exclusive": ["float32"])", true, true, true},
      {R"(, "raw": true)", false, true, true},
      {R"(, "raw": false)", false, true, false},
      {R"(, "raw": true)", false, false, false},
  };
  for (const Case& c : cases) {
    const Opened o = open(c.fields, c.exclusive, c.raw);
    ASSERT_TRUE(o.ok) << c.fields;
    EXPECT_EQ(o.stream.exclusive, c.exclusive) << c.fields;
    EXPECT_EQ(o.stream.raw, c.granted) << c.fields;
  }
}

TEST(OpenRenderStream, StereoMixWithoutMaskTriesFrontLeftAndRight) {
  const Opened o = open(R"(, "format": {"mask": 0}, "exclusive": ["float32"])", true, false);
  ASSERT_TRUE(o.ok);
  // Front left (1) | front right (2) = 3.
  EXPECT_EQ(o.stream.format.mask, 3u);
  const Opened shared = open(R"(, "format": {"mask": 0})", false, false);
  ASSERT_TRUE(shared.ok);
  // Shared mode keeps the mix format's mask of 0.
  EXPECT_EQ(shared.stream.format.mask, 0u);
}

TEST(OpenRenderStream, FailuresArePrintedWithTheirCodes) {
  const Opened activate = open(R"(, "activate": {"audioClient": "E_ACCESSDENIED"})", true, false);
  EXPECT_FALSE(activate.ok);
  EXPECT_EQ(activate.err, "error: Activate(output) failed (hr=0x80070005)\n");
  const Opened initialize =
      open(R"(, "faults": [{"call": "Initialize", "code": "0x8889000A"}])", false, false);
  EXPECT_FALSE(initialize.ok);
  EXPECT_EQ(initialize.err, "error: IAudioClient::Initialize(render) failed (hr=0x8889000A)\n");
  // Exclusive refused for every format, then shared refused as well.
  const Opened both = open(R"(, "exclusive": [{"sample": "float32", "initialize": "0x8889000E"}],
        "faults": [{"call": "Initialize", "code": "0x88890004", "count": 2}])",
                           true, false);
  EXPECT_FALSE(both.ok);
  // The injected fault covers two Initialize calls, one exclusive and one shared. Its code is
  // printed both times, in place of the 0x8889000E set on the format itself.
  EXPECT_EQ(both.out,
            "Output : exclusive 32/32-bit float refused (hr=0x88890004)\n"
            "Output : exclusive mode unavailable, using shared mode\n");
  EXPECT_EQ(both.err, "error: IAudioClient::Initialize(render) failed (hr=0x88890004)\n");
}

}  // namespace

}  // namespace korvane::relay
