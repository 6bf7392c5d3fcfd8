/*
 * Peels known messages off the front of the output, noting where each ends, then checks that the
 * running total of chunk sizes lands on those ends.
 */
#include "expected_output.h"

#include <algorithm>
#include <regex>

namespace virtual_scale {

ReadingOutput ParseReadingOutput(const std::string& output) {
  ReadingOutput parsed;
  std::string rest = output;
  if (rest.rfind(kConnected, 0) == 0) {
    parsed.connected = true;
    rest.erase(0, kConnected.size());
    parsed.message_ends.push_back(kConnected.size());
  }
  // Needs one decimal and refuses leading zeros: "0.5" and "12.0" match, while "09.5" stops the
  // loop and stays in rest.
  static const std::regex weight_line(
      "^\r\xF0\x9F\x93\xA6 Weight: (0|[1-9][0-9]*)\\.[0-9] oz       ");
  for (;;) {
    std::smatch match;
    if (rest.rfind(kNoData, 0) == 0) {
      parsed.lines.push_back(kNoData);
      rest.erase(0, kNoData.size());
    } else if (std::regex_search(rest, match, weight_line)) {
      parsed.lines.push_back(match.str(0));
      rest.erase(0, static_cast<std::size_t>(match.length(0)));
    } else if (rest.rfind(kFarewell, 0) == 0) {
      ++parsed.farewells;
      rest.erase(0, kFarewell.size());
    } else {
      break;
    }
    // rest is still a suffix of output, so the difference is the offset consumed so far.
    parsed.message_ends.push_back(output.size() - rest.size());
  }
  parsed.rest = rest;
  return parsed;
}

std::optional<std::size_t> ChunkEndInsideAMessage(
    const std::string& output, const std::vector<OutputChunk>& chunks) {
  const std::vector<std::size_t> ends = ParseReadingOutput(output).message_ends;
  std::size_t offset = 0;
  for (const OutputChunk& chunk : chunks) {
    offset += chunk.bytes.size();
    // With ends 10 and 25, chunks of 10 and 8 bytes return 18. Ending within unrecognised text
    // counts too.
    if (std::find(ends.begin(), ends.end(), offset) == ends.end())
      return offset;
  }
  return std::nullopt;
}

}  // namespace virtual_scale
