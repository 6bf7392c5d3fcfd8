#include "report.h"

#include <cmath>
#include <cstdio>

namespace scale_reader {

double WeightOfRawReading(std::uint16_t raw) {
  // Exact over 0..65535: raw x 0.952 is a whole number of 125ths, never
  // close enough to a half for rounding errors to tip the tenths.
  const double oz = raw / 10.0 * 0.952;
  return std::round(oz * 10.0) / 10.0;
}

std::string WeightLine(double rounded) {
  // "6238.9" is the longest number a 16-bit reading gives; room for more.
  char number[32];
  std::snprintf(number, sizeof number, "%.1f", rounded);
  return std::string("\r\U0001F4E6 Weight: ") + number + " oz       ";
}

std::string StatusLine(const ReportBuffer& buf, ReadResult result) {
  if (result.err || result.n < kMinReportLength) {
    return std::string(kNoDataLine);
  }
  const auto raw = static_cast<std::uint16_t>(buf[4] | (buf[5] << 8));
  return WeightLine(WeightOfRawReading(raw));
}

}  // namespace scale_reader
