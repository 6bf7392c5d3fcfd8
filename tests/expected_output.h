// What scale-reader prints, spelt out byte for byte independently of its
// sources, and a reader of its output.
#ifndef SCALE_READER_TESTS_EXPECTED_OUTPUT_H_
#define SCALE_READER_TESTS_EXPECTED_OUTPUT_H_

#include <optional>
#include <string>
#include <vector>

#include "program_run.h"

namespace virtual_scale {

inline const std::string kNotFound = "\xE2\x9D\x8C Scale not found.\n";
inline const std::string kOpenFailed =
    "\xE2\x9D\x8C Failed to open scale: hidapi: failed to open device\n";
inline const std::string kConnected =
    "\xE2\x9C\x85 Scale connected. Reading... (Ctrl+C to quit)\n";
inline const std::string kNoData =
    "\r\xE2\x9A\xA0\xEF\xB8\x8F  No data              ";
inline const std::string kFarewell = "\n\xF0\x9F\x91\x8B Exiting.\n";

// What the menu entry's launcher sends its terminal first: the window's title.
inline const std::string kWindowTitle = "\033]0;Scale reader\007";

// `shown` as the program prints it, for example "9.5".
inline std::string WeightLine(const std::string& shown) {
  return "\r\xF0\x9F\x93\xA6 Weight: " + shown + " oz       ";
}

// What a terminal receives of output: each newline as a carriage return and
// a newline.
inline std::string AsTheTerminalGetsIt(const std::string& output) {
  std::string shown;
  for (const char c : output) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

// Standard output split into what a run may print after the connection.
struct ReadingOutput {
  bool connected = false;          // began with the connected line
  std::vector<std::string> lines;  // whole status lines, in order
  int farewells = 0;
  std::string rest;  // anything that is none of these, from where it starts
  // Where each whole message ends: the only places a write may end.
  std::vector<std::size_t> message_ends;
};

ReadingOutput ParseReadingOutput(const std::string& output);

// Each chunk is what one read of the pipe gave: whole messages, never part of
// one, as each message goes out in a single write. The first offset where a
// chunk ends inside a message, if any.
std::optional<std::size_t> ChunkEndInsideAMessage(
    const std::string& output, const std::vector<OutputChunk>& chunks);

}  // namespace virtual_scale

#endif  // SCALE_READER_TESTS_EXPECTED_OUTPUT_H_
