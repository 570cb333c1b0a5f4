/*
 * Table-driven checks of the prefix number readers. Each row pairs a text with the value expected
 * from its leading number, or with an empty optional where the reader must report failure. The
 * loops compare the returned flag first and look at the value just when a number was both expected
 * and found, so a failing row prints its text and the rest of the table still runs.
 */
#include "audio-common/number_text.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(NumberText, DoublePrefix) {
  struct Row {
    const char* text;
    std::optional<double> value;
  };
  const Row rows[] = {
      {"3dB", 3.0},      {"  -6.2 dB", -6.2}, {"+4", 4.0},   {".5", 0.5},
      {"1e3Hz", 1000.0}, {"abc", {}},         {"", {}},      {"-", {}},
      {"--5", {}},       {"+-5", {}},         {"nan", {}},   {"inf", {}},
      {"-infinity", {}}, {"1e999", {}},       {"0x10", 0.0},
  };
  for (const Row& r : rows) {
    // No row expects -99, so a reader that returns true without storing its result fails the
    // comparison.
    double v = -99;
    const bool ok = korvane::audio::readDoublePrefix(r.text, v);
    EXPECT_EQ(ok, r.value.has_value()) << r.text;
    if (ok && r.value) {
      EXPECT_DOUBLE_EQ(v, *r.value) << r.text;
    }
  }
}

TEST(NumberText, UnsignedPrefix) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Row rows[] = {
      {"32", 32},  {" +64x", 64}, {"4294967295", 4294967295u},     {"4294967296", {}}, {"-32", {}},
      {"abc", {}}, {"", {}},      {"99999999999999999999999", {}},
  };
  for (const Row& r : rows) {
    std::uint64_t v = 7;
    // The limit is inclusive: 4294967295 equals it and is accepted, while 4294967296 is refused
    // although it fits the 64-bit result.
    const bool ok = korvane::audio::readUnsignedPrefix(r.text, 0xFFFFFFFFu, v);
    EXPECT_EQ(ok, r.value.has_value()) << r.text;
    if (ok && r.value) {
      EXPECT_EQ(v, *r.value) << r.text;
    }
  }
}

}  // namespace

TEST(NumberText, IntPrefix) {
  struct Row {
    const char* text;
    std::optional<std::int32_t> value;
  };
  const Row rows[] = {
      {"40", 40},
      {" -5", -5},
      {"+7", 7},
      {"40 extra", 40},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", {}},
      {"-2147483649", {}},
      {"99999999999999999999999", {}},
      {"x1", {}},
      {"", {}},
      {"- 1", {}},
  };
  for (const Row& r : rows) {
    std::int32_t v = 7;
    const bool ok = korvane::audio::readIntPrefix(r.text, v);
    EXPECT_EQ(ok, r.value.has_value()) << r.text;
    if (ok && r.value) {
      EXPECT_EQ(v, *r.value) << r.text;
    }
  }
}
