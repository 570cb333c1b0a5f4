/*
 * Checks the UTF-8 and wide conversions against each other and against fixed results. Well-formed
 * text must survive the round trip unchanged, while ill-formed input turns into U+FFFD, with the
 * rows fixing how many replacements each bad sequence yields.
 */
#include "audio-common/text_convert.h"

#include <gtest/gtest.h>

namespace {

TEST(TextConvert, RoundTripsValidText) {
  const std::string samples[] = {"", "CABLE Output", "Kopfh\xC3\xB6rer", "\xE2\x82\xAC 5",
                                 "\xF0\x9F\x8E\xA7 x"};
  for (const std::string& s : samples) {
    EXPECT_EQ(korvane::platform::toUtf8(korvane::platform::toWide(s)), s);
    EXPECT_EQ(korvane::platform::toValidUtf8(s), s);
  }
  EXPECT_EQ(korvane::platform::toWide("Kopfh\xC3\xB6rer"), L"Kopfh\u00F6rer");
  // The expected text is a single element, which needs a wchar_t wide enough for 0x1F3A7, as on
  // Linux, and not a surrogate pair.
  EXPECT_EQ(korvane::platform::toWide("\xF0\x9F\x8E\xA7"),
            std::wstring(1, static_cast<wchar_t>(0x1F3A7)));
}

TEST(TextConvert, IllFormedUtf8BecomesReplacementCharacters) {
  struct Row {
    std::string in;
    std::wstring out;
  };
  // The first input is split in two because a hex escape takes in every hex digit that follows, so
  // the b would otherwise join \xFF.
  const Row rows[] = {
      {"a\xFF"
       "b",
       L"a\uFFFDb"},                                      // byte that never starts a sequence
      {"\xC3", L"\uFFFD"},                                // truncated at the end
      {"\xC3(", L"\uFFFD("},                              // bad continuation keeps the next byte
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong form
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xE2\x82", L"\uFFFD"},                            // truncated three-byte sequence
  };
  for (const Row& r : rows) {
    EXPECT_EQ(korvane::platform::toWide(r.in), r.out);
    EXPECT_EQ(korvane::platform::toValidUtf8(r.in), korvane::platform::toUtf8(r.out));
  }
}

TEST(TextConvert, InvalidWideValuesBecomeReplacementCharacters) {
  // A lone surrogate and the first value past U+10FFFF.
  const std::wstring bad = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)};
  EXPECT_EQ(korvane::platform::toUtf8(bad), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
