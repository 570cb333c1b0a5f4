/*
 * Feeds equaliser texts to parseParametricEq and checks the PeqSpec it fills, or the error text on
 * refusal. The in-memory tests pin the grammar, the defaults, the line numbers in messages and the
 * limits on level and filter count. The ReadEqFile tests then go through readEqFile, which adds
 * the checks on the file itself and yields the same kind of spec. Each test builds its own texts
 * and files, so they can run in any order.
 */
#include "relay/parametric_eq.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "audio-common/biquad.h"
#include "platform/tests/support/temp_dir.h"
#include "relay/tests/support/special_files.h"

namespace korvane::relay {

namespace {

TEST(ParametricEq, ReadsTheAutoEqTextForm) {
  const char* text =
      "Preamp: -6.2 dB\n"
      "Filter 1: ON PK Fc 105 Hz Gain -2.3 dB Q 0.70\n"
      "filter 2: on lsc fc 105hz gain 4.5 db q 0.7\n"
      "Filter 3: ON HSC Fc 8000 Hz Gain -3 dB\n"
      "Filter4: ON LPQ Fc 18000Hz\n"
      "Filter: ON HP Fc 20 Q 0.5 Fc 25\n"
      "Filter 6: OFF PK Fc 1000 Hz Gain 3 dB Q 1\n"
      "Filter 7: ON XX Fc 1000 Hz Gain 3 dB Q 1\n"
      "Filter 8: ON\n"
      "# a comment\n"
      "Filter 9: ON PEAK Gain 1 Fc 2000 Q\n";
  PeqSpec spec;
  std::string error;
  ASSERT_TRUE(parseParametricEq(text, spec, &error)) << error;
  EXPECT_DOUBLE_EQ(spec.preampDb, -6.2);
  struct Band {
    int type;
    double fc, gainDb, q;
  };
  // Nine Filter lines leave six bands: number 6 is OFF, 7 has an unknown type and 8 has no type,
  // and these are skipped without an error. A missing Gain becomes 0 and a missing Q 0.7071, also
  // when Q stands last without a value. Of two Fc values the later wins, so the high-pass gets 25,
  // not 20.
  const Band want[] = {
      {audio::kPeaking, 105, -2.3, 0.70},    {audio::kLowShelf, 105, 4.5, 0.7},
      {audio::kHighShelf, 8000, -3, 0.7071}, {audio::kLowPass, 18000, 0, 0.7071},
      {audio::kHighPass, 25, 0, 0.5},        {audio::kPeaking, 2000, 1, 0.7071},
  };
  // Must be an ASSERT: the loop below indexes spec.bands by the length of the expected list.
  ASSERT_EQ(spec.bands.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spec.bands[i].type, want[i].type);
    EXPECT_DOUBLE_EQ(spec.bands[i].fc, want[i].fc);
    EXPECT_DOUBLE_EQ(spec.bands[i].gainDb, want[i].gainDb);
    EXPECT_DOUBLE_EQ(spec.bands[i].q, want[i].q);
  }
}

TEST(ParametricEq, CrLfAndLfParseAlike) {
  PeqSpec lf, crlf;
  ASSERT_TRUE(parseParametricEq("Preamp: -3 dB\nFilter 1: ON PK Fc 100 Hz Gain 2 dB Q 1\n", lf));
  ASSERT_TRUE(
      parseParametricEq("Preamp: -3 dB\r\nFilter 1: ON PK Fc 100 Hz Gain 2 dB Q 1\r\n", crlf));
  ASSERT_EQ(crlf.bands.size(), 1u);
  EXPECT_EQ(crlf.preampDb, lf.preampDb);
  // Q is the last word on its line, so a carriage return left on it would show here.
  EXPECT_EQ(crlf.bands[0].q, lf.bands[0].q);
  // A text without any Preamp or Filter line is valid, even if a line is plain words without a
  // hash. It gives no bands and a preamp of 0 dB.
  PeqSpec none;
  ASSERT_TRUE(parseParametricEq("# only\n\n  \ncomments\n", none));
  EXPECT_TRUE(none.bands.empty());
  EXPECT_EQ(none.preampDb, 0.0);
}

TEST(ParametricEq, BadLinesFailWithTheirLineNumbers) {
  struct Row {
    const char* text;
    const char* error;
  };
  // Line numbers start at 1 and count blank and unrecognised lines too. An Fc of zero or below is
  // reported as missing, just like an Fc without a value, while text, nan, inf and the overflowing
  // 1e999 are bad numbers.
  const Row rows[] = {
      {"Preamp: loud\n", "bad Preamp on line 1"},
      {"\n\nPREAMP:\n", "bad Preamp on line 3"},
      {"Preamp: nan dB\n", "bad Preamp on line 1"},
      {"x\nFilter 1: ON PK Gain -2 dB Q 1\n", "missing Fc on line 2"},
      {"Filter 1: ON PK Fc 0 Hz Gain -2 dB\n", "missing Fc on line 1"},
      {"Filter 1: ON PK Fc -5 Hz\n", "missing Fc on line 1"},
      {"Filter 1: ON PK Gain 1 Fc\n", "missing Fc on line 1"},
      {"\r\n\r\nFilter 1: ON PK Fc abc Hz\r\n", "bad number on line 3"},
      {"Filter 1: ON PK Fc 100 Hz Gain nan dB\n", "bad number on line 1"},
      {"Filter 1: ON PK Fc 100 Hz Q inf\n", "bad number on line 1"},
      {"Filter 1: ON PK Fc 1e999 Hz\n", "bad number on line 1"},
      // Levels whose linear value a float cannot hold.
      {"Preamp: 1000 dB\n", "bad Preamp on line 1"},
      {"Preamp: 771 dB\n", "bad Preamp on line 1"},
      {"\nFilter 1: ON PK Fc 100 Hz Gain 9999 dB\n", "bad Gain on line 2"},
      {"Filter 1: ON LSC Fc 100 Hz Gain 800 dB Q 0.7\n", "bad Gain on line 1"},
  };
  for (const Row& r : rows) {
    // A fresh spec and error for each row, so that no message can carry over from the row before.
    PeqSpec spec;
    std::string error;
    EXPECT_FALSE(parseParametricEq(r.text, spec, &error)) << r.text;
    EXPECT_EQ(error, r.error) << r.text;
  }
  PeqSpec spec;
  EXPECT_FALSE(parseParametricEq("Preamp: x\n", spec, nullptr));  // no error text wanted
}

// Every filter costs the capture thread time for every sample: a text holds at most 128.
TEST(ParametricEq, FilterCountAndLevelBounds) {
  std::string text = "Preamp: -1000 dB\n";  // a cut is never refused: silence at worst
  // 770 dB is a ratio of 10^38.5, about 3.16e38, just below the largest float of about 3.40e38.
  // The 771 dB preamp refused above would be about 3.55e38.
  for (int i = 1; i <= 128; ++i)
    text += "Filter " + std::to_string(i) + ": ON PK Fc 1000 Gain 770\n";
  PeqSpec spec;
  std::string error;
  ASSERT_TRUE(parseParametricEq(text, spec, &error)) << error;
  EXPECT_EQ(spec.bands.size(), 128u);
  EXPECT_EQ(spec.preampDb, -1000);
  text += "# comment\nFilter 129: ON PK Fc 1000 Gain 1\n";
  EXPECT_FALSE(parseParametricEq(text, spec, &error));
  EXPECT_EQ(error, "more than 128 filters on line 131");
  // Disabled filters and other lines do not count.
  text = "";
  for (int i = 0; i < 300; ++i) text += "Filter: OFF PK Fc 1000 Gain 1\n";
  EXPECT_TRUE(parseParametricEq(text, spec, &error)) << error;
}

TEST(ParametricEq, KeywordsAndUpperCasing) {
  // The lookup knows upper case only: "pk" finds nothing, so text in mixed case has to pass
  // through toUpperText first. The types are written as plain numbers, which pins their values.
  const std::pair<const char*, std::optional<int>> rows[] = {
      {"PK", 0},  {"PEQ", 0}, {"PEAK", 0}, {"LS", 1}, {"LSC", 1}, {"LSQ", 1},
      {"HS", 2},  {"HSC", 2}, {"HSQ", 2},  {"LP", 3}, {"LPQ", 3}, {"HP", 4},
      {"HPQ", 4}, {"pk", {}}, {"NO", {}},  {"", {}},
  };
  for (const auto& [word, type] : rows) EXPECT_EQ(peqTypeFromKeyword(word), type) << word;
  // Only ASCII letters change; the two bytes of the UTF-8 letter come back as they were.
  EXPECT_EQ(toUpperText("Filter 1: \xC3\xA4z"), "FILTER 1: \xC3\xA4Z");
}

TEST(ReadEqFile, ReadsBytesUnchangedAndReportsMissingFiles) {
  TempDir dir;
  const std::string path = (dir.path() / "Parametric EQ.txt").string();
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the read. Binary mode keeps the CR LF ends as written.
  std::ofstream(path, std::ios::binary)
      << "Preamp: -1.5 dB\r\nFilter 1: ON PK Fc 1000 Hz Gain 3 dB Q 2\r\n";
  PeqSpec spec;
  std::string error;
  ASSERT_TRUE(readEqFile(path, spec, &error)) << error;
  EXPECT_EQ(spec.preampDb, -1.5);
  ASSERT_EQ(spec.bands.size(), 1u);

  const std::string missing = (dir.path() / "nope.txt").string();
  EXPECT_FALSE(readEqFile(missing, spec, &error));
  EXPECT_EQ(error, "cannot open " + missing);
  EXPECT_FALSE(readEqFile(dir.path().string(), spec, &error));  // a folder is no EQ file
  EXPECT_EQ(error, "cannot open " + dir.path().string());
}

// An EQ file is bounded before it is read: a FIFO or device is refused at once (one would block,
// /dev/zero never ends), and so is a file above 1 MiB; the message names the file.
TEST(ReadEqFile, NonRegularAndOversizedFilesAreRefused) {
  TempDir dir;
  const std::filesystem::path fifo = dir.path() / "eq.fifo";
  ASSERT_TRUE(makeFifo(fifo));
  const std::string big = (dir.path() / "big.txt").string();
  const std::string limit = (dir.path() / "limit.txt").string();
  {
    // 1048558 hashes, 15 bytes with the preamp and 3 line feeds make exactly 1 MiB, the largest
    // size still read. The big file has one line feed more and is refused.
    std::string comments((std::size_t{1} << 20) - 18, '#');
    comments += "\nPreamp: -3 dB\n";  // 15 bytes
    comments += "\n\n\n";
    ASSERT_EQ(comments.size(), std::size_t{1} << 20);
    std::ofstream(limit, std::ios::binary) << comments;
    std::ofstream(big, std::ios::binary) << comments << "\n";
  }
  // A FIFO and /dev/zero report a size of 0, so the size limit alone would let them through; their
  // type has to be checked as well.
  const struct {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {fifo.string(), "not a regular file: " + fifo.string()},
      {"/dev/zero", "not a regular file: /dev/zero"},
      {big, "EQ file larger than 1 MiB: " + big},
      {limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool ok = false;
    PeqSpec spec;
    std::string error;
    // Opening a FIFO for reading normally blocks until a writer appears, so the read runs inside
    // the helper, which gets the FIFO's path. The result and message are captured by reference and
    // checked afterwards.
    EXPECT_TRUE(returnsWithoutAWriter(fifo, [&] { ok = readEqFile(c.path, spec, &error); }));
    EXPECT_EQ(ok, c.error.empty());
    EXPECT_EQ(error, c.error);
    if (ok) {
      // The preamp follows the long comment line, so finding it shows that the file was read
      // almost to its end.
      EXPECT_EQ(spec.preampDb, -3);
    }
  }
}

}  // namespace

}  // namespace korvane::relay
