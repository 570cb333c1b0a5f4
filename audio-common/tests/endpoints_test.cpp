/*
 * Runs the endpoint listing, the search by name and the COM release helper against a simulated set
 * of devices described in JSON. Each test builds its own World and passes its enumerator to the
 * functions under test. The search cases rest on the same active devices and names that the
 * listing test checks, so a change to the shared device table affects both.
 */
#include "audio-common/endpoints.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/tests/support/sim_device_world.h"

namespace {

struct World : SimDeviceWorld {
  explicit World(const char* json) : SimDeviceWorld(json, "endpoints.json") {}
};

// The names are picked to collide: two contain "Speakers", and "Headset" is also the start of
// "Headset Earphone". r6 has no readable name and r7 is not active.
const char* const devices = R"json({"devices": [
  {"id": "r1", "flow": "render", "name": "Speakers (Realtek)"},
  {"id": "r2", "flow": "render", "name": "Speakers (USB)", "default": true},
  {"id": "r3", "flow": "render", "name": "Headset"},
  {"id": "r4", "flow": "render", "name": "Headset Earphone"},
  {"id": "r5", "flow": "render", "name": "\u00c9couteurs"},
  {"id": "r6", "flow": "render", "name": null},
  {"id": "r7", "flow": "render", "name": "Unplugged Speakers", "state": "unplugged"},
  {"id": "c1", "flow": "capture", "name": "Line In", "default": true},
  {"id": "c2", "flow": "capture", "name": "CABLE Output (VB-Audio Virtual Cable)"}
]})json";

TEST(ListEndpoints, ActiveEndpointsInOrderWithNamesAndDefaultMarks) {
  World world(devices);
  const auto render = korvane::audio::listEndpoints(world.enumerator, eRender);
  // Seven render devices are described, but r7 is unplugged, which leaves six and puts r6 at index
  // 5.
  ASSERT_EQ(render.size(), 6u);
  EXPECT_EQ(render[0].id, L"r1");
  EXPECT_EQ(render[0].name, L"Speakers (Realtek)");
  EXPECT_FALSE(render[0].isDefault);
  EXPECT_TRUE(render[1].isDefault);
  EXPECT_EQ(render[5].name, L"?");  // unreadable name
  for (const auto& info : render) EXPECT_FALSE(info.capture);
  const auto capture = korvane::audio::listEndpoints(world.enumerator, eCapture);
  ASSERT_EQ(capture.size(), 2u);
  EXPECT_TRUE(capture[0].capture);
  EXPECT_TRUE(capture[0].isDefault);
  EXPECT_TRUE(korvane::audio::listEndpoints(nullptr, eRender).empty());
}

TEST(ListEndpoints, NoDefaultMarksWithoutADefault) {
  World world(
      R"json({"devices": [{"flow": "render", "name": "A"}, {"flow": "render", "name": "B"}]})json");
  for (const auto& info : korvane::audio::listEndpoints(world.enumerator, eRender))
    EXPECT_FALSE(info.isDefault);
}

TEST(FindEndpoint, MatchesExactlyThenByUniqueContainment) {
  World world(devices);
  struct Case {
    EDataFlow flow;
    std::wstring text;
    const wchar_t* id;   // found endpoint, or null
    std::wstring error;  // expected error text when not found
  };
  // An exact match ignoring case wins first; otherwise the text must be contained in just one
  // active name. "usb" is only in r2, while "Speakers" is in r1 and r2 and equals neither. The
  // empty text is contained in every name, so it is ambiguous. "?" finds r6 through its substitute
  // name. Case is ignored for ASCII letters but not for the accented one, so the small e-acute
  // misses r5 and the capital finds it.
  const Case cases[] = {
      {eRender, L"speakers (usb)", L"r2", L""},
      {eRender, L"SPEAKERS (REALTEK)", L"r1", L""},
      {eRender, L"usb", L"r2", L""},
      {eRender, L"headset", L"r3", L""},  // exact beats containment
      {eRender, L"earphone", L"r4", L""},
      {eRender, L"?", L"r6", L""},
      {eRender, L"Speakers", nullptr, L"\"Speakers\" matches several devices; be more specific"},
      {eRender, L"", nullptr, L"\"\" matches several devices; be more specific"},
      {eRender, L"\u00e9couteurs", nullptr, L"no active render device matches \"\u00e9couteurs\""},
      {eRender, L"\u00c9couteurs", L"r5", L""},
      {eRender, L"Unplugged", nullptr, L"no active render device matches \"Unplugged\""},
      {eCapture, L"Speakers", nullptr, L"no active capture device matches \"Speakers\""},
      {eCapture, L"cable output", L"c2", L""},
      {eCapture, L"LINE IN", L"c1", L""},
  };
  for (const Case& c : cases) {
    korvane::audio::DeviceInfo found;
    // A marker that shows whether a failed search wrote to the result.
    found.name = L"untouched";
    std::wstring error;
    const bool ok = korvane::audio::findEndpoint(world.enumerator, c.flow, c.text, found, &error);
    if (c.id) {
      EXPECT_TRUE(ok) << "search text " << std::string(c.text.begin(), c.text.end());
      EXPECT_EQ(found.id, c.id);
      EXPECT_EQ(found.capture, c.flow == eCapture);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(found.name, L"untouched");
    }
  }
  korvane::audio::DeviceInfo found;
  EXPECT_FALSE(korvane::audio::findEndpoint(world.enumerator, eRender, L"nothing",
                                            found));  // no error text asked for
}

TEST(FindEndpoint, FailedEnumerationLooksLikeNoMatch) {
  // GetId fails on the one device, whose name would have matched exactly. The caller gets the
  // ordinary no-match text and cannot tell the failure from a missing device by it.
  World world(R"json({"devices": [{"id": "r", "flow": "render", "name": "A", "default": true,
                        "faults": [{"call": "GetId", "code": "E_FAIL"}]}]})json");
  korvane::audio::DeviceInfo found;
  std::wstring error;
  EXPECT_FALSE(korvane::audio::findEndpoint(world.enumerator, eRender, L"A", found, &error));
  EXPECT_EQ(error, L"no active render device matches \"A\"");
}

TEST(ReleaseCom, ReleasesOnceAndEmptiesTheSlot) {
  World world(devices);
  IMMDevice* device = nullptr;
  ASSERT_EQ(world.enumerator->GetDevice(L"r1", &device), S_OK);
  // The opened device is one of the two live objects, so the count must drop to 1 after its
  // release and stay there after the second call.
  EXPECT_EQ(world.backend->liveObjects(), 2);
  // This overload takes the pointer by reference and hands back that same variable, already null;
  // the one below takes its address.
  IMMDevice*& slot = korvane::audio::releaseCom(device);
  EXPECT_EQ(&slot, &device);
  EXPECT_EQ(device, nullptr);
  korvane::audio::releaseCom(&device);  // an empty slot stays empty
  EXPECT_EQ(world.backend->liveObjects(), 1);
}

}  // namespace
