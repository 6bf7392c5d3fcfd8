// Decoding of the scale's input report and the texts of the status line.
// Pure computation: no device and no console code, so it is tested directly.
#ifndef SCALE_READER_REPORT_H_
#define SCALE_READER_REPORT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scale_reader {

inline constexpr std::size_t kReportBufferSize = 8;
// Bytes 4 and 5 hold the reading, so a shorter report carries no weight.
inline constexpr int kMinReportLength = 6;

using ReportBuffer = std::array<std::uint8_t, kReportBufferSize>;

// One read: n bytes at the start of buf, or a failed read (n then means
// nothing).
struct ReadResult {
  int n = 0;
  bool err = false;
};

inline constexpr std::string_view kNoDataLine =
    "\r\u26A0\uFE0F  No data              ";

// The reading in ounces, rounded to one decimal.
double WeightOfRawReading(std::uint16_t raw);

std::string WeightLine(double rounded);

// The weight line for an accepted report, else the no-data line.
std::string StatusLine(const ReportBuffer& buf, ReadResult result);

}  // namespace scale_reader

#endif  // SCALE_READER_REPORT_H_
