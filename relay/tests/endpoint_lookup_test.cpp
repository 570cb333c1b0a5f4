/*
 * Checks, on simulated devices described in JSON, how a default endpoint is found and how the
 * volume calls read, set and explain failure. Each test builds its own world and passes its
 * enumerator to the calls, so it starts from the state its JSON gives. The volume calls pick a
 * device by part of its name, or the default output when no name is given, then fill a VolumeState
 * or an error text. Changes last within a world, and some table rows build on the row before.
 */
#include "relay/endpoint_lookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/tests/support/sim_device_world.h"

namespace korvane::relay {

namespace {

struct World : SimDeviceWorld {
  explicit World(const std::string& json) : SimDeviceWorld(json, "lookup.json") {}
};

TEST(DefaultEndpoints, ConsoleDefaultAndAnyRoleForTheOutputTest) {
  World world(R"json({"devices": [
      {"id": "a", "flow": "render", "name": "Speakers", "default": ["console"]},
      {"id": "b", "flow": "render", "name": "Headset", "default": ["communications"]},
      {"id": "c", "flow": "render", "name": "TV", "default": ["multimedia"]},
      {"id": "d", "flow": "render", "name": "Headphones"},
      {"id": "m", "flow": "capture", "name": "Mic", "default": true}]})json");
  audio::DeviceInfo info;
  ASSERT_TRUE(findDefaultEndpoint(world.enumerator, eRender, info));
  // Three render devices are the default for some role, but the lookup takes the console one: "b"
  // holds only communications and "c" only multimedia.
  EXPECT_EQ(info.id, L"a");
  ASSERT_TRUE(findDefaultEndpoint(world.enumerator, eCapture, info));
  EXPECT_EQ(info.id, L"m");
  EXPECT_TRUE(isDefaultOutput(world.enumerator, L"a"));
  // The output test is wider than the lookup: any one of the three roles is enough, so "b" and "c"
  // count although findDefaultEndpoint passes them over.
  EXPECT_TRUE(isDefaultOutput(world.enumerator, L"b"));
  EXPECT_TRUE(isDefaultOutput(world.enumerator, L"c"));
  EXPECT_FALSE(isDefaultOutput(world.enumerator, L"d"));
  EXPECT_FALSE(isDefaultOutput(world.enumerator, L""));
  EXPECT_FALSE(isDefaultOutput(world.enumerator, L"m"));
}

TEST(DefaultEndpoints, NoneWithoutADefault) {
  World world(R"json({"devices": [{"id": "a", "flow": "render", "name": "Speakers"}]})json");
  audio::DeviceInfo info;
  EXPECT_FALSE(findDefaultEndpoint(world.enumerator, eRender, info));
  EXPECT_FALSE(isDefaultOutput(world.enumerator, L"a"));
  VolumeState state;
  std::wstring error;
  // A volume call without a name needs a default output; it does not fall back on the one render
  // device present.
  EXPECT_FALSE(getEndpointVolume(world.enumerator, L"", state, &error));
  EXPECT_EQ(error, L"no default output device");
}

// From "c" on, each device breaks one call: "c" cannot activate its volume interface, "d" cannot
// read its mute, "e" refuses a new level, "f" cannot read its level. "USB" is in two names, which
// makes it ambiguous as a search text.
const char* const volumeWorld = R"json({"devices": [
  {"id": "a", "flow": "render", "name": "Speakers (Realtek)", "default": true, "volume": 0.5},
  {"id": "b", "flow": "render", "name": "Headphones (USB)", "volume": 0.8, "muted": true},
  {"id": "c", "flow": "render", "name": "Dock (USB)", "activate": {"endpointVolume": "E_NOINTERFACE"}},
  {"id": "d", "flow": "render", "name": "Monitor", "faults": [{"call": "GetMute", "code": "E_FAIL"}]},
  {"id": "e", "flow": "render", "name": "Amp", "faults": [{"call": "SetMasterVolumeLevelScalar", "code": "E_FAIL"}]},
  {"id": "f", "flow": "render", "name": "Receiver", "volume": 0.9, "faults": [{"call": "GetMasterVolumeLevelScalar", "code": "E_FAIL"}]}]})json";

TEST(EndpointVolume, ReadsTheNamedOrDefaultOutput) {
  World world(volumeWorld);
  VolumeState state;
  std::wstring error;
  ASSERT_TRUE(getEndpointVolume(world.enumerator, L"", state, &error));
  EXPECT_EQ(state.device, L"Speakers (Realtek)");
  EXPECT_FLOAT_EQ(state.level, 0.5f);
  EXPECT_FALSE(state.muted);
  // Part of the name in another case is enough when one device matches; the answer carries the
  // full name.
  ASSERT_TRUE(getEndpointVolume(world.enumerator, L"headphones", state, &error));
  EXPECT_EQ(state.device, L"Headphones (USB)");
  EXPECT_FLOAT_EQ(state.level, 0.8f);
  EXPECT_TRUE(state.muted);
}

TEST(EndpointVolume, SetKeepsOrChangesTheMute) {
  World world(volumeWorld);
  VolumeState state;
  struct Case {
    float level;
    int mute;
    bool muted;
  };
  // Starts muted: leave (-1), unmute (0), mute (any other value), leave again.
  const Case cases[] = {{0.25f, -1, true}, {0.3f, 0, false}, {0.35f, 7, true}, {0.4f, -5, true}};
  // The rows share one world and must keep their order: the 7 is seen to mute only because the row
  // before unmuted.
  for (const Case& c : cases) {
    ASSERT_TRUE(setEndpointVolume(world.enumerator, L"Headphones (USB)", c.level, c.mute, state));
    EXPECT_FLOAT_EQ(state.level, c.level);
    EXPECT_EQ(state.muted, c.muted) << "mute argument " << c.mute;
    VolumeState again;
    ASSERT_TRUE(getEndpointVolume(world.enumerator, L"Headphones (USB)", again));
    EXPECT_EQ(again.muted, c.muted);
  }
}

TEST(EndpointVolume, FailuresExplainThemselves) {
  World world(volumeWorld);
  VolumeState state;
  struct Case {
    const wchar_t* name;
    bool set;
    std::wstring error;
  };
  const Case cases[] = {
      {L"usb", false, L"\"usb\" matches several devices; be more specific"},
      {L"Kitchen", false, L"no active render device matches \"Kitchen\""},
      {L"Dock", false, L"no volume control on Dock (USB)"},
      {L"Monitor", false, L"no volume control on Monitor"},  // a control that does not answer
      {L"Receiver", false, L"no volume control on Receiver"},
      {L"Amp", true, L"Windows refused the volume change"},
      {L"Speakers", true, L"Windows refused the volume change"},  // level out of range
  };
  for (const Case& c : cases) {
    std::wstring error;
    // Speakers has no injected fault, so its row asks for 2.0, beyond the scalar range of 0 to 1,
    // while Amp refuses a valid 0.5. The std::wstring makes this a comparison of characters, not
    // of pointers.
    const bool ok = c.set ? setEndpointVolume(world.enumerator, c.name,
                                              c.name == std::wstring(L"Speakers") ? 2.0f : 0.5f, -1,
                                              state, &error)
                          : getEndpointVolume(world.enumerator, c.name, state, &error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
}

// A level that was set is a success even when the control does not read back: the answer gives
// what was set for what cannot be read.
TEST(EndpointVolume, SetSucceedsWhenTheControlDoesNotReadBack) {
  // On these two devices getEndpointVolume fails outright. The Receiver rows depend on their
  // order: the first mutes it, and the second, with -1, reads that mute back.
  World world(volumeWorld);
  struct Case {
    const wchar_t* name;
    float level;
    int mute;
    float answerLevel;
    bool answerMuted;
  };
  const Case cases[] = {
      {L"Monitor", 0.25f, -1, 0.25f, false},  // mute left alone and unreadable: not muted
      {L"Monitor", 0.5f, 1, 0.5f, true},     {L"Monitor", 0.75f, 0, 0.75f, false},
      {L"Receiver", 0.4f, 1, 0.4f, true},  // the level does not read back, the mute does
      {L"Receiver", 0.6f, -1, 0.6f, true},
  };
  for (const Case& c : cases) {
    VolumeState state;
    std::wstring error;
    ASSERT_TRUE(setEndpointVolume(world.enumerator, c.name, c.level, c.mute, state, &error))
        << std::string(error.begin(), error.end());
    EXPECT_EQ(state.device, c.name);
    EXPECT_FLOAT_EQ(state.level, c.answerLevel);
    EXPECT_EQ(state.muted, c.answerMuted);
  }
}

}  // namespace

}  // namespace korvane::relay
