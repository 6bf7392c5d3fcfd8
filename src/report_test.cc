/*
 * Checks how a report becomes a status line, with no device involved. Every 16-bit reading is
 * compared with an integer-only calculation, then chosen readings, the no-data line and the
 * accept-or-reject rule are pinned against literal text. Expected symbols are spelled as UTF-8
 * bytes, so a change to the escapes in the code under test shows up here.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace scale_reader {
namespace {

// Low byte first: 0xE8, 0x03 is reading 1000. The other bytes stay zero.
ReportBuffer ReportWithReading(std::uint8_t low, std::uint8_t high) {
  ReportBuffer buf{};
  buf[4] = low;
  buf[5] = high;
  return buf;
}

// Independent of the floating-point path: tenths = round half up of
// raw x 952 / 1000, in integers.
std::string ExpectedWeightLine(unsigned raw) {
  // Reading 55 gives 52860 / 1000 = 52, shown as 5.2. The largest, 65535, gives 62389820 before
  // the division, well within 32 bits.
  const unsigned tenths = (raw * 952 + 500) / 1000;
  return "\r\xF0\x9F\x93\xA6 Weight: " + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + " oz       ";
}

TEST(StatusLineTest, EveryRawReadingShowsItsTenths) {
  // The counter is wider than 16 bits: a uint16_t would wrap to 0 after 0xFFFF and never end the
  // loop.
  for (unsigned raw = 0; raw <= 0xFFFF; ++raw) {
    const ReportBuffer buf = ReportWithReading(raw & 0xFF, raw >> 8);
    ASSERT_EQ(StatusLine(buf, {.n = 8}), ExpectedWeightLine(raw))
        << "raw " << raw;
  }
}

TEST(StatusLineTest, WorkedValuesAsExactBytes) {
  struct Case {
    std::uint8_t low, high;
    const char* line;
  };
  // 0x69 is 105, and 9.996 rounds up into a second digit before the point. 0x00, 0x01 is 256,
  // hence 24.4; with the bytes swapped it would show 0.1.
  const Case cases[] = {
      {0x00, 0x00, "\r\xF0\x9F\x93\xA6 Weight: 0.0 oz       "},
      {0x01, 0x00, "\r\xF0\x9F\x93\xA6 Weight: 0.1 oz       "},
      {0x05, 0x00, "\r\xF0\x9F\x93\xA6 Weight: 0.5 oz       "},
      {0x37, 0x00, "\r\xF0\x9F\x93\xA6 Weight: 5.2 oz       "},
      {0x3A, 0x00, "\r\xF0\x9F\x93\xA6 Weight: 5.5 oz       "},
      {0x3F, 0x00, "\r\xF0\x9F\x93\xA6 Weight: 6.0 oz       "},
      {0x64, 0x00, "\r\xF0\x9F\x93\xA6 Weight: 9.5 oz       "},
      {0x69, 0x00, "\r\xF0\x9F\x93\xA6 Weight: 10.0 oz       "},
      {0x00, 0x01, "\r\xF0\x9F\x93\xA6 Weight: 24.4 oz       "},
      {0xE8, 0x03, "\r\xF0\x9F\x93\xA6 Weight: 95.2 oz       "},
      {0xFF, 0xFF, "\r\xF0\x9F\x93\xA6 Weight: 6238.9 oz       "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLine(ReportWithReading(c.low, c.high), {.n = 6}), c.line);
  }
}

TEST(StatusLineTest, NoDataLineBytes) {
  EXPECT_EQ(kNoDataLine, "\r\xE2\x9A\xA0\xEF\xB8\x8F  No data              ");
}

TEST(StatusLineTest, ReadResultJudgement) {
  const std::string weight_9_5 = "\r\xF0\x9F\x93\xA6 Weight: 9.5 oz       ";
  const std::string no_data(kNoDataLine);
  // A valid 9.5 oz reading with noise in each byte that the decoding must ignore.
  ReportBuffer junk = ReportWithReading(0x64, 0x00);
  junk[0] = 0xFF;
  junk[1] = 0x80;
  junk[2] = 0x7F;
  junk[3] = 0x01;
  junk[6] = 0xAA;
  junk[7] = 0x55;
  struct Case {
    const char* what;
    ReportBuffer buf;
    ReadResult result;
    std::string line;
  };
  // The buffer holds a good reading throughout, so only the error flag or the length can cause a
  // no-data line.
  const Case cases[] = {
      {"failed read",
       ReportWithReading(0x64, 0),
       {.n = 8, .err = true},
       no_data},
      {"failed read, negative count",
       ReportWithReading(0x64, 0),
       {.n = -1, .err = true},
       no_data},
      {"n = 0", ReportWithReading(0x64, 0), {.n = 0}, no_data},
      {"n = 5", ReportWithReading(0x64, 0), {.n = 5}, no_data},
      {"n = 6", ReportWithReading(0x64, 0), {.n = 6}, weight_9_5},
      {"n = 7", ReportWithReading(0x64, 0), {.n = 7}, weight_9_5},
      {"n = 8", ReportWithReading(0x64, 0), {.n = 8}, weight_9_5},
      {"junk in bytes 0-3 and 6-7", junk, {.n = 8}, weight_9_5},
      {"junk, n = 5", junk, {.n = 5}, no_data},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLine(c.buf, c.result), c.line) << c.what;
  }
}

TEST(WeightOfRawReadingTest, ZeroHasNoSign) {
  // Comparing with 0.0 would not catch a negative zero, which prints as "-0.0".
  EXPECT_FALSE(std::signbit(WeightOfRawReading(0)));
  EXPECT_EQ(WeightLine(WeightOfRawReading(0)),
            "\r\xF0\x9F\x93\xA6 Weight: 0.0 oz       ");
}

}  // namespace
}  // namespace scale_reader
