/*
 * Checks how an error text is shortened to a byte limit, and where a reported error goes: to
 * stderr, and also into the ServiceStatus that the global activeServiceStatus points to, if one is
 * set.
 */
#include "relay/error_report.h"

#include <gtest/gtest.h>

#include "relay/service_status.h"

namespace korvane::relay {

namespace {

TEST(ErrorReport, MessagesAreCutWithoutSplittingACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  };
  // Limits count bytes, not characters: with max 4, two three-byte euro signs are cut back to 3
  // bytes, because byte 4 would start the second sign.
  const Case cases[] = {
      {"short", 511, "short"},
      {std::string(511, 'a'), 511, std::string(511, 'a')},
      {std::string(512, 'a'), 511, std::string(511, 'a')},
      {std::string(510, 'a') + euro, 511, std::string(510, 'a')},  // would split the euro sign
      {std::string(508, 'a') + euro, 511, std::string(508, 'a') + euro},
      {euro + euro, 4, euro},
  };
  for (const Case& c : cases) EXPECT_EQ(cutUtf8(c.text, c.max), c.cut) << c.text.size();
}

TEST(ErrorReport, StoredForARunningServiceOnly) {
  testing::internal::CaptureStderr();
  reportError("no default output device");
  ServiceStatus status;
  activeServiceStatus = &status;
  reportError("output \"%s\" is the loopback source; that would feed back", "Speakers 100%s");
  printHresultError("GetDevice(source)", static_cast<std::int32_t>(0x88890004u));
  // The pointer refers to a local, so it must be cleared before status goes out of scope.
  activeServiceStatus = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: no default output device\n"
            "error: output \"Speakers 100%s\" is the loopback source; that would feed back\n"
            "error: GetDevice(source) failed (hr=0x88890004)\n");
  // Only reportError stores its text; the failed-call line is printed only.
  EXPECT_EQ(status.message,
            "output \"Speakers 100%s\" is the loopback source; that would feed back");
}

}  // namespace

}  // namespace korvane::relay
