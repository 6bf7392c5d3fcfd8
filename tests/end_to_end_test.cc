// The real scale-reader, through the real hidapi and libusb, against
// emulated scales.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "expected_output.h"
#include "program_run.h"
#include "virtual_scale.h"

namespace virtual_scale {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Bounds that only catch a hang.
constexpr milliseconds kStartBound = 15s;
constexpr milliseconds kLineBound = 5s;

class ScaleReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProgramRun> Start(const std::vector<std::string>& args = {}) {
    return std::make_unique<ProgramRun>(SCALE_READER_BINARY, args,
                                        testbed_.Environment());
  }

  // Started, and past the connected line.
  std::unique_ptr<ProgramRun> StartReading() {
    auto run = Start();
    EXPECT_TRUE(run->WaitForOutput(kConnected, kStartBound)) << run->Stdout();
    return run;
  }

  // Sends one report and waits for the status line it brings.
  static void ShowOne(ProgramRun& run, VirtualScale& scale, Report report,
                      int lines_before) {
    scale.Send(std::move(report));
    ASSERT_TRUE(run.WaitForOutput("\r", kLineBound, lines_before + 1))
        << run.Stdout();
  }

  // Returns how long the end took after the signal; `sent_by`, when given,
  // is set to a time after it was sent.
  static milliseconds InterruptAndExpectFarewell(
      ProgramRun& run, const std::string& before,
      Clock::time_point* sent_by = nullptr) {
    const auto sent = std::chrono::steady_clock::now();
    run.Signal(SIGINT);
    if (sent_by != nullptr) *sent_by = Clock::now();
    EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    EXPECT_EQ(run.Stdout(), kConnected + before + kFarewell);
    EXPECT_EQ(run.Stderr(), "");
    EXPECT_EQ(ChunkEndInsideAMessage(run.Stdout(), run.Chunks()), std::nullopt);
    return std::chrono::duration_cast<milliseconds>(run.ended_at() - sent);
  }

  Testbed testbed_;
};

TEST_F(ScaleReaderTest, NoScaleSaysSoAndExits1WhateverTheArguments) {
  const std::vector<std::vector<std::string>> argument_lists = {
      {}, {"--help"}, {"-v", "extra", ""}};
  for (const auto& args : argument_lists) {
    auto run = Start(args);
    EXPECT_EQ(Describe(run->Finish()), Describe(ExitedWith(1)));
    EXPECT_EQ(run->Stdout(), kNotFound);
    EXPECT_EQ(run->Stderr(), "");
  }
}

std::string Utf8(unsigned long code) {
  if (code < 0x80) return std::string(1, static_cast<char>(code));
  std::string bytes;
  unsigned long first_byte_room = 0x3F;
  while (code > first_byte_room) {
    bytes.insert(bytes.begin(), static_cast<char>(0x80 | (code & 0x3F)));
    code >>= 6;
    first_byte_room >>= 1;
  }
  const unsigned long lead = 0xFF ^ (first_byte_room << 1 | 1);
  bytes.insert(bytes.begin(), static_cast<char>(lead | code));
  return bytes;
}

// The man page's section `name`: each .TP entry's tag (its .B line) with
// the text that follows, groff's \[uXXXX] and \- spelt out.
std::vector<std::pair<std::string, std::string>> ManPageEntries(
    const std::string& name) {
  std::ifstream page(SCALE_READER_MAN_PAGE);
  std::vector<std::pair<std::string, std::string>> entries;
  bool inside = false;
  bool tag_next = false;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(".SH ", 0) == 0) inside = line == ".SH " + name;
    if (!inside) continue;
    if (line == ".TP") {
      tag_next = true;
      continue;
    }
    static const std::regex escape(R"(\\\[u([0-9A-F]+)\]|\\-)");
    std::string text;
    auto from = line.cbegin();
    for (std::sregex_iterator it(line.begin(), line.end(), escape), end;
         it != end; ++it) {
      text.append(from, (*it)[0].first);
      from = (*it)[0].second;
      if (!(*it)[1].matched) {
        text += '-';
        continue;
      }
      text += Utf8(std::stoul((*it)[1].str(), nullptr, 16));
    }
    text.append(from, line.cend());
    if (tag_next && text.rfind(".B ", 0) == 0) {
      std::string tag = text.substr(3);
      if (tag.size() >= 2 && tag.front() == '"')
        tag = tag.substr(1, tag.size() - 2);
      entries.emplace_back(tag, "");
    } else if (!entries.empty() && text.rfind(".", 0) != 0) {
      entries.back().second += text + " ";
    }
    tag_next = false;
  }
  return entries;
}

// The man page, the user's reference, must say what the program does: its
// messages as it prints them, and the status each end gives.
TEST(ManPageTest, TellsTheProgramsMessagesAndExitStatuses) {
  const auto messages = ManPageEntries("MESSAGES");
  const auto statuses = ManPageEntries("EXIT STATUS");
  ASSERT_FALSE(messages.empty()) << SCALE_READER_MAN_PAGE;
  ASSERT_FALSE(statuses.empty()) << SCALE_READER_MAN_PAGE;
  const auto listed = [&messages](std::string printed) {
    printed.erase(0, printed.find_first_not_of("\r\n"));
    printed.erase(printed.find_last_not_of("\n ") + 1);
    return std::any_of(messages.begin(), messages.end(),
                       [&](const auto& m) { return m.first == printed; });
  };
  // The statuses the man page gives for an end it describes by these words.
  const auto status_for = [&statuses](const std::string& words) {
    std::vector<int> found;
    for (const auto& [status, text] : statuses) {
      if (text.find(words) != std::string::npos)
        found.push_back(std::stoi(status));
    }
    return found;
  };

  struct End {
    std::string described_as;
    std::string message;
    Ending ending;
  };
  std::vector<End> ends;
  {
    Testbed testbed;
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
    ends.push_back({"not found", "", run.Finish()});
    ends.back().message = run.Stdout();
  }
  {
    Testbed testbed;
    testbed.AddScale({.claim_errno = EACCES});
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
    ends.push_back({"could not be opened", "", run.Finish()});
    ends.back().message = run.Stdout();
  }
  {
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
    ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
    EXPECT_TRUE(listed(kConnected));
    scale.Send(ScaleReport(100));
    ASSERT_TRUE(run.WaitForOutput("\r", kLineBound)) << run.Stdout();
    scale.Unplug();
    ASSERT_TRUE(run.WaitForOutput(kNoData, kLineBound)) << run.Stdout();
    run.Signal(SIGINT);
    ends.push_back({"Interrupted", kFarewell, run.Finish()});
  }
  EXPECT_TRUE(listed(kNoData));
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const auto& m) {
    return m.first == "\xF0\x9F\x93\xA6 Weight: 9.5 oz";
  }));
  for (const End& end : ends) {
    SCOPED_TRACE(end.described_as);
    ASSERT_TRUE(end.ending.exited) << Describe(end.ending);
    EXPECT_EQ(status_for(end.described_as),
              std::vector<int>{end.ending.status});
    EXPECT_TRUE(listed(end.message)) << end.message;
  }
}

TEST_F(ScaleReaderTest, DeviceWithAnotherProductIdIsNotTheScale) {
  VirtualScale& other = testbed_.AddScale({.product_id = 0x6A74});
  auto run = Start();
  EXPECT_EQ(Describe(run->Finish()), Describe(ExitedWith(1)));
  EXPECT_EQ(run->Stdout(), kNotFound);
  EXPECT_EQ(run->Stderr(), "");
  EXPECT_EQ(other.Log().claims, 0);
}

TEST(OpenRefusedTest, SaysSoAndExits1) {
  for (const int refusal : {EBUSY, EACCES}) {
    SCOPED_TRACE(strerror(refusal));
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale({.claim_errno = refusal});
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
    EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(1)));
    EXPECT_EQ(run.Stdout(), kOpenFailed);
    EXPECT_EQ(run.Stderr(), "");
    EXPECT_EQ(scale.Log().claims, 1);
  }
}

TEST_F(ScaleReaderTest, OfTwoScalesExactlyOneIsOpened) {
  VirtualScale& first = testbed_.AddScale();
  VirtualScale& second = testbed_.AddScale();
  auto run = StartReading();
  EXPECT_EQ(first.Log().claims + second.Log().claims, 1);
  VirtualScale& opened = first.Log().claims == 1 ? first : second;
  VirtualScale& left = first.Log().claims == 1 ? second : first;
  left.Send(ScaleReport(1000));
  ShowOne(*run, opened, ScaleReport(100), 0);
  InterruptAndExpectFarewell(*run, WeightLine("9.5"));
  EXPECT_EQ(left.Log().claims, 0);
  EXPECT_EQ(left.Log().interrupt_submits, 0);
}

TEST_F(ScaleReaderTest, WorkedValuesInOrderOnePerPass) {
  VirtualScale& scale = testbed_.AddScale();
  struct Worked {
    std::uint16_t raw;
    const char* shown;
  };
  const Worked worked[] = {{0, "0.0"},     {1, "0.1"},       {5, "0.5"},
                           {55, "5.2"},    {58, "5.5"},      {63, "6.0"},
                           {100, "9.5"},   {105, "10.0"},    {256, "24.4"},
                           {1000, "95.2"}, {65535, "6238.9"}};
  auto run = StartReading();
  std::string expected;
  int lines = 0;
  for (const Worked& w : worked) {
    ShowOne(*run, scale, ScaleReport(w.raw), lines++);
    expected += WeightLine(w.shown);
  }
  InterruptAndExpectFarewell(*run, expected);
}

TEST_F(ScaleReaderTest, ReportLengthsAndUnreadBytes) {
  VirtualScale& scale = testbed_.AddScale();
  const Report junk = {0xFF, 0x80, 0x7F, 0x01, 0x64, 0x00, 0xAA, 0x55};
  struct Case {
    Report report;
    std::string line;
  };
  const Case cases[] = {
      {ScaleReport(100, 0), kNoData},
      {ScaleReport(100, 4), kNoData},
      {ScaleReport(100, 5), kNoData},
      {ScaleReport(100, 6), WeightLine("9.5")},
      {ScaleReport(105, 7), WeightLine("10.0")},
      {ScaleReport(100, 8), WeightLine("9.5")},
      {ScaleReport(256, 5), kNoData},
      {junk, WeightLine("9.5")},
  };
  auto run = StartReading();
  std::string expected;
  int lines = 0;
  for (const Case& c : cases) {
    ShowOne(*run, scale, c.report, lines++);
    expected += c.line;
  }
  InterruptAndExpectFarewell(*run, expected);
}

// Firmware with longer reports: the program reads the first 8 bytes.
TEST_F(ScaleReaderTest, LongerReportsAreReadByTheirFirstEightBytes) {
  VirtualScale& scale = testbed_.AddScale({.report_length = 16});
  Report longer = ScaleReport(1000, 16);
  longer[8] = 0xFF;
  longer[15] = 0xFF;
  auto run = StartReading();
  ShowOne(*run, scale, longer, 0);
  ShowOne(*run, scale, ScaleReport(65535, 12), 1);
  InterruptAndExpectFarewell(*run, WeightLine("95.2") + WeightLine("6238.9"));
}

TEST(BurstTest, DuringAPauseShowsTheNewest) {
  const std::vector<std::string> burst = {"0.1", "0.5", "5.2", "5.5", "6.0"};
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
    ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
    scale.Send(ScaleReport(105));
    ASSERT_TRUE(run.WaitForOutput("\r", kLineBound)) << run.Stdout();
    for (const std::uint16_t raw : {1, 5, 55, 58, 63})
      scale.Send(ScaleReport(raw));
    // hidapi has queued a report once it asks for the next one.
    const auto deadline = Clock::now() + kLineBound;
    while (scale.Log().interrupt_submits <= 6 && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    const Clock::time_point all_queued = Clock::now();
    ASSERT_TRUE(run.WaitForOutput("\r", kLineBound, 2)) << run.Stdout();
    std::this_thread::sleep_for(1200ms);  // for anything older to follow
    run.Signal(SIGINT);
    EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    const ReadingOutput out = ParseReadingOutput(run.Stdout());
    EXPECT_EQ(out.rest, "");
    ASSERT_GE(out.lines.size(), 2u) << run.Stdout();
    EXPECT_EQ(out.lines.front(), WeightLine("10.0"));
    EXPECT_EQ(out.lines.back(), WeightLine("6.0"));
    // Whatever the timing: the burst's readings in order, never an older
    // one after a newer one.
    auto next = burst.begin();
    for (std::size_t i = 1; i < out.lines.size(); ++i) {
      next = std::find_if(next, burst.end(), [&](const std::string& shown) {
        return out.lines[i] == WeightLine(shown);
      });
      ASSERT_NE(next, burst.end()) << run.Stdout();
      ++next;
    }
    // The next read comes a whole pause after the one that took the first
    // report: if the burst was queued before then, that read took it whole.
    if (all_queued < scale.DeliveryTimes().front() + 500ms) {
      EXPECT_EQ(out.lines.size(), 2u) << run.Stdout();
      EXPECT_EQ(scale.Log().reports_delivered, 6);
      return;
    }
  }
  FAIL() << "the burst was never queued within the pause";
}

// The status lines so far, and how many of them reached the test only
// after `since`.
struct LinesSeen {
  std::vector<std::string> lines;
  std::size_t after = 0;
};

LinesSeen LinesSoFar(ProgramRun& run, Clock::time_point since) {
  std::string text;
  std::string text_after;
  for (const OutputChunk& chunk : run.Chunks()) {
    text += chunk.bytes;
    if (chunk.at > since) text_after += chunk.bytes;
  }
  return {ParseReadingOutput(text).lines,
          ParseReadingOutput(text_after).lines.size()};
}

// Waits until a line has come after `since`.
LinesSeen UntilALineAfter(ProgramRun& run, Clock::time_point since) {
  const auto deadline = Clock::now() + kLineBound;
  LinesSeen seen = LinesSoFar(run, since);
  while (seen.after == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    seen = LinesSoFar(run, since);
  }
  return seen;
}

// An empty report after each reading (as a full-size report brings a
// zero-length packet behind it) must not make the line replay old readings.
TEST_F(ScaleReaderTest, EmptyReportsBetweenReadingsKeepTheLineCurrent) {
  VirtualScale& scale = testbed_.AddScale();
  auto run = StartReading();
  constexpr int kReadings = 60;
  for (int i = 0; i < kReadings; ++i) {
    const milliseconds at = i * 50ms;  // 20 a second for 3 s
    scale.Send(ScaleReport(static_cast<std::uint16_t>(100 + i)), at);
    scale.Send(ScaleReport(0, 0), at);
  }
  const auto deadline = Clock::now() + 3s + kLineBound;
  while (scale.Log().reports_delivered < 2 * kReadings &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(scale.Log().reports_delivered, 2 * kReadings);
  // A line this long after the last report comes from a read that began
  // after it: that read found the newest reading queued.
  // The pass after the stream shows its newest reading: lines that reached
  // the test after the last report are that one, or at most two of passes
  // already under way (the old catch-up replayed about fifteen).
  ASSERT_TRUE(run->WaitForOutput(WeightLine("15.1"), 20s)) << run->Stdout();
  const LinesSeen seen = LinesSoFar(*run, scale.DeliveryTimes().back());
  const auto newest = std::find(seen.lines.end() - seen.after, seen.lines.end(),
                                WeightLine("15.1"));
  EXPECT_LE(newest - (seen.lines.end() - seen.after), 2) << run->Stdout();
  scale.Unplug();
  const LinesSeen unplugged = UntilALineAfter(*run, Clock::now());
  ASSERT_GT(unplugged.after, 0u) << run->Stdout();
  EXPECT_EQ(unplugged.lines[unplugged.lines.size() - unplugged.after], kNoData)
      << run->Stdout();
  run->Signal(SIGINT);
  EXPECT_EQ(Describe(run->Finish()), Describe(ExitedWith(0)));
  const ReadingOutput out = ParseReadingOutput(run->Stdout());
  EXPECT_EQ(out.rest, "");
  // Never an older reading after a newer one.
  std::string shown_before;
  for (const std::string& line : out.lines) {
    if (line == kNoData) continue;
    EXPECT_GE(line.size(), shown_before.size()) << run->Stdout();
    if (line.size() == shown_before.size()) {
      EXPECT_GE(line, shown_before) << run->Stdout();
    }
    shown_before = line;
  }
  EXPECT_EQ(run->Stderr(), "");
}

TEST_F(ScaleReaderTest, SilentScaleShowsNothingUntilCtrlC) {
  VirtualScale& scale = testbed_.AddScale();
  auto run = StartReading();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(scale.IsReading());
  InterruptAndExpectFarewell(*run, "");
  EXPECT_EQ(scale.Log().releases, 1);
}

// The shortest time between two no-data lines that came one by one.
std::optional<milliseconds> ShortestNoDataSpacing(
    const std::vector<OutputChunk>& chunks) {
  std::optional<milliseconds> shortest;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i - 1].bytes != kNoData || chunks[i].bytes != kNoData) continue;
    const auto spacing = std::chrono::duration_cast<milliseconds>(
        chunks[i].at - chunks[i - 1].at);
    shortest = std::min(spacing, shortest.value_or(spacing));
  }
  return shortest;
}

TEST_F(ScaleReaderTest, UnpluggedScaleShowsNoDataEveryPass) {
  VirtualScale& scale = testbed_.AddScale();
  auto run = StartReading();
  ShowOne(*run, scale, ScaleReport(58), 0);
  ShowOne(*run, scale, ScaleReport(63), 1);
  // No read can fail before the unplug begins.
  const auto unplug_began = std::chrono::steady_clock::now();
  scale.Unplug();
  ASSERT_TRUE(run->WaitForOutput(kNoData, kLineBound, 4)) << run->Stdout();
  // Load only ever stretches the spacing of the lines, so the shortest is the
  // pause itself; while every one so far was stretched, more passes.
  for (int lines = 4;
       lines < 30 && ShortestNoDataSpacing(run->Chunks()).value_or(1h) >= 550ms;
       ++lines)
    ASSERT_TRUE(run->WaitForOutput(kNoData, kLineBound, lines + 1));
  // A pause follows every failed read too: however late each line reached
  // the test, those it holds by now needed a pause between each two.
  const std::string so_far = run->Stdout();
  const auto elapsed = std::chrono::steady_clock::now() - unplug_began;
  std::size_t no_data_lines = 0;
  for (std::size_t at = so_far.find(kNoData); at != std::string::npos;
       at = so_far.find(kNoData, at + 1))
    ++no_data_lines;
  EXPECT_LE(no_data_lines, static_cast<std::size_t>(elapsed / 500ms) + 1)
      << "in " << std::chrono::duration_cast<milliseconds>(elapsed).count()
      << " ms";
  run->Signal(SIGINT);
  EXPECT_EQ(Describe(run->Finish()), Describe(ExitedWith(0)));
  const ReadingOutput out = ParseReadingOutput(run->Stdout());
  EXPECT_TRUE(out.connected);
  EXPECT_EQ(out.rest, "");
  EXPECT_EQ(out.farewells, 1);
  ASSERT_GE(out.lines.size(), 6u);
  EXPECT_EQ(out.lines[0], WeightLine("5.5"));
  EXPECT_EQ(out.lines[1], WeightLine("6.0"));
  for (std::size_t i = 2; i < out.lines.size(); ++i) {
    EXPECT_EQ(out.lines[i], kNoData) << "line " << i;
  }
  const std::vector<OutputChunk> chunks = run->Chunks();
  EXPECT_EQ(ChunkEndInsideAMessage(run->Stdout(), chunks), std::nullopt);
  // And no longer a one than after a reading.
  const std::optional<milliseconds> shortest = ShortestNoDataSpacing(chunks);
  ASSERT_TRUE(shortest.has_value()) << "no two no-data lines apart";
  EXPECT_LT(*shortest, 550ms);
  EXPECT_EQ(run->Stderr(), "");
}

// What /proc says a thread waits in: its system call's number, or -1.
long SystemCallOf(pid_t pid, pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" +
                     std::to_string(tid) + "/syscall");
  long number = -1;
  return (file >> number) ? number : -1;
}

// Whether the main thread of `pid` waits in a futex, twice a little apart: in
// a read it waits for hidapi's condition; in the pause it sleeps.
bool MainThreadWaitsInAFutex(pid_t pid) {
  const auto waits = [pid] { return SystemCallOf(pid, pid) == SYS_futex; };
  if (!waits()) return false;
  std::this_thread::sleep_for(20ms);
  return waits();
}

TEST_F(ScaleReaderTest, CtrlCWhileWaitingInARead) {
  VirtualScale& scale = testbed_.AddScale();
  auto run = StartReading();
  std::string lines;
  // Until the signal surely finds the main thread in a read, not a pause
  // stretched by load: nothing ends that read but a report or the release.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ShowOne(*run, scale, ScaleReport(1000), attempt);
    lines += WeightLine("95.2");
    std::this_thread::sleep_for(800ms);  // past the pause, into the next read
    if (MainThreadWaitsInAFutex(run->pid())) break;
    ASSERT_LT(attempt, 2) << "the main thread was never seen in a read";
  }
  ASSERT_TRUE(scale.IsReading());
  // Only a read left blocked would take this long.
  EXPECT_LT(InterruptAndExpectFarewell(*run, lines), 10s);
  const DeviceLog log = scale.Log();
  EXPECT_EQ(log.claims, 1);
  EXPECT_EQ(log.releases, 1);
  EXPECT_EQ(log.discards, 1) << "the transfer in flight is cancelled";
}

// ps, top, pgrep -x and killall know the process by this name.
TEST_F(ScaleReaderTest, ProcessKeepsItsNameWhileReading) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the wrapper the program runs under names the process";
  VirtualScale& scale = testbed_.AddScale();
  auto run = StartReading();
  ShowOne(*run, scale, ScaleReport(1), 0);
  std::ifstream comm("/proc/" + std::to_string(run->pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "scale-reader");
  InterruptAndExpectFarewell(*run, WeightLine("0.1"));
}

TEST_F(ScaleReaderTest, CtrlCDuringThePause) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
    ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
    ShowOne(run, scale, ScaleReport(256), 0);
    Clock::time_point sent_by;
    InterruptAndExpectFarewell(run, WeightLine("24.4"), &sent_by);
    EXPECT_EQ(scale.Log().releases, 1);
    // The line came after the report, and its pause lasts 500 ms: a signal
    // sent within 500 ms of the report found the main thread in that pause.
    if (sent_by < scale.DeliveryTimes().front() + 500ms) return;
  }
  FAIL() << "the signal never came within the pause";
}

// The connected line invites Ctrl+C: by the time it shows, it is safe.
TEST(CtrlCTest, RightAfterTheConnectedLineGivesTheFarewell) {
  for (int attempt = 0; attempt < 25; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Testbed testbed;
    testbed.AddScale();
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
    ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
    run.Signal(SIGINT);
    ASSERT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    EXPECT_EQ(run.Stdout(), kConnected + kFarewell);
    EXPECT_EQ(ChunkEndInsideAMessage(run.Stdout(), run.Chunks()), std::nullopt);
  }
}

// The environment of a run with the hold-back preload before umockdev's,
// which would otherwise take the program's writes past it.
std::vector<std::string> HeldBack(const Testbed& testbed,
                                  std::vector<std::string> variables) {
  std::vector<std::string> env = testbed.Environment();
  for (std::string& var : env) {
    if (var.rfind("LD_PRELOAD=", 0) == 0)
      var.insert(11, SCALE_READER_HOLD_BACK ":");
  }
  env.insert(env.end(), variables.begin(), variables.end());
  return env;
}

bool HandlesSigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) !=
             0;
    }
  }
  return false;
}

// Held between the arming and the connected line, a Ctrl+C there still
// gives the connected line first, then the farewell.
TEST(CtrlCTest, BetweenTheArmingAndTheConnectedLineWaitsForIt) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the preload is built for this machine only";
  constexpr milliseconds kHold = 200ms;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Testbed testbed;
    testbed.AddScale();
    // The connected line's lock is also held back, so that a watcher let go
    // before that line is written would take the console first.
    ProgramRun run(
        SCALE_READER_BINARY, {},
        HeldBack(testbed, {"SCALE_READER_TEST_HOLD_ARMED_MS=200",
                           "SCALE_READER_TEST_HOLD_MAIN_LOCK_MS=200"}));
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    // The hold begins after the last look that found SIGINT not handled.
    auto not_yet_handled = std::chrono::steady_clock::time_point{};
    while (!HandlesSigint(run.pid()) &&
           std::chrono::steady_clock::now() < deadline) {
      not_yet_handled = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1ms);
    }
    run.Signal(SIGINT);
    const auto sent_by = std::chrono::steady_clock::now();
    EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    // Tried again where a stall of this test let the hold pass first.
    if (not_yet_handled == std::chrono::steady_clock::time_point{} ||
        sent_by >= not_yet_handled + kHold)
      continue;
    EXPECT_EQ(run.Stdout(), kConnected + kFarewell);
    EXPECT_EQ(run.Stderr(), "");
    return;
  }
  FAIL() << "the signal never came within the hold";
}

// While the reader waits it blocks every signal; if every thread the
// libraries made does too, or the whole process was started with SIGINT
// blocked, the program's own watcher must still take Ctrl+C.
TEST(CtrlCTest, TakenByTheWatcherWhenNoOtherThreadTakesIt) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the preload is built for this machine only";
  for (const char* blocked : {"libraries", "process"}) {
    SCOPED_TRACE(blocked);
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    ProgramRun run(
        SCALE_READER_BINARY, {},
        HeldBack(testbed,
                 {std::string("SCALE_READER_TEST_BLOCK_SIGNALS=") + blocked}));
    ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
    std::this_thread::sleep_for(500ms);  // into the silent read
    run.Signal(SIGINT);
    EXPECT_EQ(Describe(run.Finish(10s)), Describe(ExitedWith(0)));
    EXPECT_EQ(run.Stdout(), kConnected + kFarewell);
    EXPECT_EQ(run.Stderr(), "");
    EXPECT_EQ(scale.Log().releases, 1);
  }
}

// `scale-reader | tee log`: the same Ctrl+C ends the pipeline's reader, and
// the farewell meets a pipe nobody reads any more. The scale is released and
// the status is 0 all the same.
TEST(CtrlCTest, OfAPipelineWhoseReaderItEndsStillReleasesTheScale) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the preload is built for this machine only";
  Testbed testbed;
  VirtualScale& scale = testbed.AddScale();
  ProgramRun run(
      SCALE_READER_BINARY, {},
      HeldBack(testbed, {"SCALE_READER_TEST_FAREWELL_AFTER_READER_GONE=1",
                         "SCALE_READER_TEST_TELL_CLOSE=1"}),
      -1, {.reader = "cat"});
  ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
  scale.Send(ScaleReport(100));
  ASSERT_TRUE(run.WaitForOutput("\r", kLineBound)) << run.Stdout();
  run.SignalGroup(SIGINT);
  EXPECT_EQ(Describe(run.Finish(10s)), Describe(ExitedWith(0)));
  EXPECT_EQ(run.Stdout(), kConnected + WeightLine("9.5"));
  EXPECT_EQ(run.Stderr(), "hid_close\n");
  EXPECT_EQ(scale.Log().releases, 1);
}

// `scale-reader | tee log` again, with a status line going out once the same
// Ctrl+C has ended the reader and before the watcher takes the console (the
// watcher held back to make that moment wide): the line's write must not end
// the program by SIGPIPE, but leave the end to the Ctrl+C: the farewell tried,
// the scale released, status 0.
TEST(CtrlCTest, OfAPipelineAsALineGoesOutEndsAsCtrlCEnds) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the preload is built for this machine only";
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    ProgramRun run(SCALE_READER_BINARY, {},
                   HeldBack(testbed, {"SCALE_READER_TEST_HOLD_WATCHER_MS=700",
                                      "SCALE_READER_TEST_TELL_GONE_READER=1",
                                      "SCALE_READER_TEST_TELL_CLOSE=1"}),
                   -1, {.reader = "cat"});
    ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
    run.SignalGroup(SIGINT);
    ASSERT_TRUE(run.WaitForOutputEnd(kLineBound)) << "the reader never ended";
    scale.Send(ScaleReport(100));
    EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    EXPECT_EQ(run.Stdout(), kConnected);
    EXPECT_EQ(scale.Log().releases, 1);
    // Tried again where the line went out only after the watcher's hold.
    const std::string told = run.Stderr();
    if (told.find("a status line met a reader gone\n") == std::string::npos)
      continue;
    EXPECT_EQ(told, "a status line met a reader gone\nhid_close\n");
    return;
  }
  FAIL() << "no status line met the reader gone";
}

// `scale-reader | head -n 1`: no Ctrl+C, and the reader goes once it has its
// line. The next status line ends the program by SIGPIPE, as it ends any
// program, but only once the scale is released, so that usbhid has it back.
TEST(PipelineTest, ReaderGoneReleasesTheScaleThenSigpipeEnds) {
  Testbed testbed;
  VirtualScale& scale = testbed.AddScale();
  ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment(), -1,
                 {.reader = "head -n 1"});
  ASSERT_TRUE(run.WaitForOutputEnd(kStartBound)) << "head never ended";
  std::optional<Ending> ending;
  for (std::uint16_t raw = 1; raw <= 20 && !ending; ++raw) {
    scale.Send(ScaleReport(raw));
    ending = run.Wait(500ms);
  }
  EXPECT_EQ(Describe(run.Finish()), Describe(KilledBy(SIGPIPE)));
  EXPECT_EQ(run.Stdout(), kConnected);
  EXPECT_EQ(run.Stderr(), "");
  EXPECT_EQ(scale.Log().releases, 1);
}

// A reader gone for good, before the connected line (`scale-reader | true`,
// the scale silent) or after a weight line: the scale is released and the
// program ends at once, by SIGPIPE where SIGPIPE has its default, with
// status 1 where it is ignored (a systemd service, `trap '' PIPE`).
TEST(PipelineTest, ReaderGoneEndsTheProgramWhateverSigpipeIs) {
  const struct {
    const char* name;
    bool before_the_connected_line;
    bool sigpipe_ignored;
    Ending ending;
  } cases[] = {
      {"before the connected line", true, false, KilledBy(SIGPIPE)},
      {"before the connected line, SIGPIPE ignored", true, true, ExitedWith(1)},
      {"after a weight line, SIGPIPE ignored", false, true, ExitedWith(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    int gone[2] = {-1, -1};
    ASSERT_EQ(::pipe2(gone, O_CLOEXEC), 0);
    ::close(gone[0]);
    // The reader takes the connected line and a weight line, then goes.
    const std::string shown = kConnected + WeightLine("9.5");
    StandardOutput out;
    out.sigpipe_ignored = c.sigpipe_ignored;
    if (c.before_the_connected_line) {
      out.fd = gone[1];
    } else {
      out.reader = "dd bs=1 status=none count=" + std::to_string(shown.size());
    }
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment(), -1, out);
    ::close(gone[1]);
    if (!c.before_the_connected_line) {
      ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
      scale.Send(ScaleReport(100));
      ASSERT_TRUE(run.WaitForOutputEnd(kStartBound))
          << "the reader never ended";
      std::optional<Ending> ending;
      for (std::uint16_t raw = 1; raw <= 20 && !ending; ++raw) {
        scale.Send(ScaleReport(raw));
        ending = run.Wait(500ms);
      }
    }
    EXPECT_EQ(Describe(run.Finish(kStartBound)), Describe(c.ending));
    EXPECT_EQ(run.Stdout(), c.before_the_connected_line ? "" : shown);
    EXPECT_EQ(run.Stderr(), "");
    EXPECT_EQ(scale.Log().releases, 1);
  }
}

// Whether the main thread of `pid` waits in a write to its standard output.
bool MainThreadWritesToStandardOutput(pid_t pid) {
  const std::string task = std::to_string(pid);
  std::ifstream file("/proc/" + task + "/task/" + task + "/syscall");
  long number = -1;
  std::string fd;
  return (file >> number >> fd) && number == SYS_write && fd == "0x1";
}

// A pipe for standard output that the test reads only when it chooses, and
// fills with a writer of its own, which never waits.
class UnreadPipe {
 public:
  UnreadPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    filler_ = ::open(("/proc/self/fd/" + std::to_string(fds_[1])).c_str(),
                     O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(filler_, 0);
  }
  ~UnreadPipe() {
    for (const int fd : {fds_[0], fds_[1], filler_}) ::close(fd);
  }
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  [[nodiscard]] int WriteFd() const { return fds_[1]; }
  // As another program sharing it may leave it.
  void MakeNonBlocking() const {
    ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
  }
  // Reads, without waiting, past what Fill wrote.
  void Skip(char filler) {
    char chunk[4096];
    pollfd in = {fds_[0], POLLIN, 0};
    while (::poll(&in, 1, 0) > 0) {
      const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) break;
      const std::string_view read(chunk, static_cast<std::size_t>(n));
      const std::size_t past = read.find_first_not_of(filler);
      if (past != std::string_view::npos) {
        got_.append(read.substr(past));
        return;
      }
    }
  }
  void Fill() const {
    const std::string block(4096, 'x');
    while (::write(filler_, block.data(), block.size()) > 0) {
    }
  }
  // Reads until what was read holds `text`, or `timeout` passes with nothing.
  bool ReadUntil(const std::string& text, milliseconds timeout = kStartBound) {
    char chunk[4096];
    pollfd in = {fds_[0], POLLIN, 0};
    while (got_.find(text) == std::string::npos &&
           ::poll(&in, 1, static_cast<int>(timeout.count())) > 0) {
      const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) break;
      got_.append(chunk, static_cast<std::size_t>(n));
    }
    return got_.find(text) != std::string::npos;
  }
  [[nodiscard]] const std::string& Got() const { return got_; }

 private:
  int fds_[2] = {-1, -1};
  int filler_ = -1;
  std::string got_;
};

// How long the exit is held back in this run (the end_to_end_exit_held_back
// test's), which a bound on the time to the end allows for.
milliseconds HeldExit() {
  const char* ms = std::getenv("SCALE_READER_TEST_HOLD_EXIT_MS");
  return milliseconds(ms != nullptr ? std::atol(ms) : 0);
}

// Gaps between a test's looks, each meant to come a few milliseconds after
// the last: one of more than 100 ms means the machine stalled the test.
class StallWatch {
 public:
  void Look() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ > 100ms) stalled_ = true;
    last_ = now;
  }
  [[nodiscard]] bool Stalled() const { return stalled_; }

 private:
  std::chrono::steady_clock::time_point last_ =
      std::chrono::steady_clock::now();
  bool stalled_ = false;
};

// Standard output a pipe nobody reads (`| less` left paused): once it is
// full the program waits in a write, holding the console, or the farewell's
// own write waits for room. Ctrl+C must end it all the same, releasing the
// scale, within the second the man page promises (the farewell's wait and
// the release), tried again where the machine stalled the test.
TEST(CtrlCTest, WithStandardOutputAFullPipeStillReleasesTheScale) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the preload is built for this machine only";
  enum class Main { kWritesTheConnectedLine, kWritesALine, kReads, kPauses };
  const std::pair<Main, const char*> cases[] = {
      {Main::kWritesTheConnectedLine, "full from the start"},
      {Main::kWritesALine, "full once reading"},
      {Main::kReads, "full while the main thread waits in a read"},
      {Main::kPauses, "full while the main thread pauses"}};
  for (const auto& [main, name] : cases) {
    SCOPED_TRACE(name);
    // Until the signal surely came within the pause (3 tries at most).
    for (int attempt = 0; attempt < 3; ++attempt) {
      Testbed testbed;
      VirtualScale& scale = testbed.AddScale();
      UnreadPipe pipe;
      if (main == Main::kWritesTheConnectedLine) pipe.Fill();
      ProgramRun run(SCALE_READER_BINARY, {},
                     HeldBack(testbed, {"SCALE_READER_TEST_TELL_CLOSE=1"}), -1,
                     {.reader = "", .fd = pipe.WriteFd()});
      if (main != Main::kWritesTheConnectedLine) {
        ASSERT_TRUE(pipe.ReadUntil(kConnected)) << pipe.Got();
      }
      if (main == Main::kPauses) {
        scale.Send(ScaleReport(100));
        ASSERT_TRUE(pipe.ReadUntil(kConnected + WeightLine("9.5")))
            << pipe.Got();
      }
      if (main != Main::kWritesTheConnectedLine) pipe.Fill();
      if (main == Main::kWritesALine) scale.Send(ScaleReport(100));
      const auto deadline = std::chrono::steady_clock::now() + kStartBound;
      const auto ready = [&] {
        if (!HandlesSigint(run.pid())) return false;
        switch (main) {
          case Main::kReads:
            return MainThreadWaitsInAFutex(run.pid());
          case Main::kPauses:
            return true;
          default:
            return MainThreadWritesToStandardOutput(run.pid());
        }
      };
      while (!ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(ready());
      const auto sent = std::chrono::steady_clock::now();
      run.Signal(SIGINT);
      const auto sent_by = std::chrono::steady_clock::now();
      // The test looks every few milliseconds: a longer gap means the
      // machine stalled it, and the program with it.
      StallWatch stalls;
      while (!run.Wait(5ms) && std::chrono::steady_clock::now() < sent + 10s)
        stalls.Look();
      EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
      EXPECT_EQ(run.Stderr(), "hid_close\n");
      EXPECT_EQ(scale.Log().releases, 1);
      const bool stalled = stalls.Stalled();
      // The man page's promise: within a second, the exit's hold apart.
      if (!stalled) {
        EXPECT_LT(run.ended_at() - sent, 1s + HeldExit())
            << "Ctrl+C to the end";
      }
      // The line came after the report, and its pause lasts 500 ms.
      if (!stalled && (main != Main::kPauses ||
                       sent_by < scale.DeliveryTimes().front() + 500ms))
        break;
      ASSERT_LT(attempt, 2)
          << (stalled ? "the machine stalled every time"
                      : "the signal never came within the pause");
    }
  }
}

bool MainThreadWaitsInAPoll(pid_t pid);

// The CPU time the main thread of `pid` has used, to the kernel's tick.
milliseconds MainThreadCpuTime(pid_t pid) {
  const std::string task = std::to_string(pid);
  std::ifstream file("/proc/" + task + "/task/" + task + "/stat");
  std::string stat;
  std::getline(file, stat);
  // Past the name, which may hold anything: utime and stime are the 12th and
  // 13th fields after it.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 11; ++i) fields >> field;
  long long user = 0;
  long long system = 0;
  fields >> user >> system;
  return milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Standard output shared with another program that made it non-blocking
// (some do, and leave it so), and full for a moment: each message must wait
// for room and go out whole, in order, not be lost to EAGAIN.
TEST(NonBlockingPipeTest, FullForAMomentLosesNoLine) {
  enum class Full {
    kBeforeTheNotFoundLine,
    kBeforeTheConnectedLine,
    kBeforeALine
  };
  const std::pair<Full, const char*> cases[] = {
      {Full::kBeforeTheNotFoundLine, "the not-found line"},
      {Full::kBeforeTheConnectedLine, "the connected line"},
      {Full::kBeforeALine, "a weight line"}};
  for (const auto& [full, name] : cases) {
    SCOPED_TRACE(name);
    Testbed testbed;
    VirtualScale* scale =
        full == Full::kBeforeTheNotFoundLine ? nullptr : &testbed.AddScale();
    UnreadPipe pipe;
    pipe.MakeNonBlocking();
    if (full != Full::kBeforeALine) pipe.Fill();
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment(), -1,
                   {.reader = "", .fd = pipe.WriteFd()});
    if (full == Full::kBeforeALine) {
      ASSERT_TRUE(pipe.ReadUntil(kConnected)) << pipe.Got();
      pipe.Fill();
      scale->Send(ScaleReport(100));
    }
    // The program must wait for room in a poll, not spin on EAGAIN.
    const auto deadline = Clock::now() + kStartBound;
    while (!run.Wait(5ms) && !MainThreadWaitsInAPoll(run.pid()) &&
           Clock::now() < deadline) {
    }
    ASSERT_TRUE(MainThreadWaitsInAPoll(run.pid())) << "never waited for room";
    const milliseconds cpu_before = MainThreadCpuTime(run.pid());
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(MainThreadCpuTime(run.pid()) - cpu_before, 100ms)
        << "the wait for room spins";
    pipe.Skip('x');
    if (full == Full::kBeforeTheNotFoundLine) {
      pipe.ReadUntil(kNotFound, 2s);
      EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(1)));
      EXPECT_EQ(pipe.Got(), kNotFound);
      continue;
    }
    const std::string expected =
        kConnected + (full == Full::kBeforeALine ? WeightLine("9.5") : "");
    pipe.ReadUntil(expected, 2s);
    run.Signal(SIGINT);
    pipe.ReadUntil(expected + kFarewell, 2s);
    EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    EXPECT_EQ(pipe.Got(), expected + kFarewell);
    EXPECT_EQ(scale->Log().releases, 1);
  }
}

// The id of the thread of `pid` named `name`, or 0.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task)) {
    std::ifstream comm(entry.path() / "comm");
    std::string its;
    if (std::getline(comm, its) && its == name)
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

bool WaitsInAPoll(pid_t pid, pid_t tid) {
  const long number = SystemCallOf(pid, tid);
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Twice a little apart: libusb's own polls on the main thread are brief.
bool MainThreadWaitsInAPoll(pid_t pid) {
  if (!WaitsInAPoll(pid, pid)) return false;
  std::this_thread::sleep_for(20ms);
  return WaitsInAPoll(pid, pid);
}

// Whether `signal` waits, sent to the thread, to be taken there.
bool PendingOnThread(pid_t pid, pid_t tid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" +
                       std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) !=
             0;
  }
  return false;
}

// A second Ctrl+C while the farewell waits for room in a full pipe cuts the
// watcher's wait; the farewell must wait on, and go out once there is room.
TEST(CtrlCTest, ASecondOneWhileTheFarewellWaitsForRoomLosesNothing) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the preload is built for this machine only";
  // Until the room came surely before the farewell's wait ran out.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    UnreadPipe pipe;
    ProgramRun run(SCALE_READER_BINARY, {}, HeldBack(testbed, {}), -1,
                   {.reader = "", .fd = pipe.WriteFd()});
    ASSERT_TRUE(pipe.ReadUntil(kConnected)) << pipe.Got();
    pipe.Fill();
    const auto deadline = Clock::now() + kStartBound;
    while (!(HandlesSigint(run.pid()) && MainThreadWaitsInAFutex(run.pid())) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    const pid_t watcher = ThreadNamed(run.pid(), "sigint-watch");
    ASSERT_NE(watcher, 0);
    const auto sent = Clock::now();
    run.Signal(SIGINT);
    while (!WaitsInAPoll(run.pid(), watcher) && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(WaitsInAPoll(run.pid(), watcher)) << "no wait for room";
    ::syscall(SYS_tgkill, run.pid(), watcher, SIGINT);
    // Taken by the watcher's handler, which cut its poll.
    while (PendingOnThread(run.pid(), watcher, SIGINT) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    const bool room_in_time = Clock::now() < sent + 600ms;
    pipe.ReadUntil(kFarewell, 2s);
    EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    EXPECT_EQ(scale.Log().releases, 1);
    if (!room_in_time) continue;
    EXPECT_EQ(pipe.Got().substr(pipe.Got().size() - kFarewell.size()),
              kFarewell);
    EXPECT_EQ(run.Stderr(), "");
    return;
  }
  FAIL() << "the room never came within the farewell's wait";
}

// The release cancels the reader only while it waits for a report: a Ctrl+C
// that comes while it takes the reports queued behind one must leave it to
// its status line and pause, never end it there.
TEST(CtrlCTest, WhileTheReaderCatchesUpLeavesItRunning) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the preload is built for this machine only";
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    ProgramRun run(SCALE_READER_BINARY, {},
                   HeldBack(testbed, {"SCALE_READER_TEST_HOLD_CATCH_UP=1",
                                      "SCALE_READER_TEST_HOLD_EXIT_MS=600"}));
    ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
    scale.Send(ScaleReport(100));
    const auto deadline = Clock::now() + kLineBound;
    while (run.Stderr().empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(run.Stderr(), "catching up\n");
    run.Signal(SIGINT);
    EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    EXPECT_EQ(run.Stdout(), kConnected + kFarewell);
    // Tried again where the release came only after the catch-up.
    if (run.Stderr().find("no release") != std::string::npos) continue;
    EXPECT_EQ(run.Stderr(), "catching up\n");
    return;
  }
  FAIL() << "the release never came during the catch-up";
}

// A wall clock set back during a pause (NTP, or fake-hwclock on a board
// without a clock) must not stretch that pause by the step.
TEST(WallClockTest, SetBackDuringAPauseLeavesTheRhythm) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the preload is built for this machine only";
  Testbed testbed;
  VirtualScale& scale = testbed.AddScale();
  ProgramRun run(SCALE_READER_BINARY, {},
                 HeldBack(testbed, {"SCALE_READER_TEST_WALL_CLOCK_BACK_S=60"}));
  ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
  scale.Unplug();
  // Four lines need three pauses; one stretched by the step takes a minute.
  EXPECT_TRUE(run.WaitForOutput(kNoData, 15s, 4)) << run.Stdout();
  run.Signal(SIGINT);
  EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
  EXPECT_EQ(run.Stderr(), "");
}

TEST_F(ScaleReaderTest, BurstOfInterruptsGivesOneFarewell) {
  VirtualScale& scale = testbed_.AddScale();
  auto run = StartReading();
  ShowOne(*run, scale, ScaleReport(5), 0);
  for (int i = 0; i < 50; ++i) run->Signal(SIGINT);
  EXPECT_EQ(Describe(run->Finish()), Describe(ExitedWith(0)));
  EXPECT_EQ(run->Stdout(), kConnected + WeightLine("0.5") + kFarewell);
  EXPECT_EQ(run->Stderr(), "");
  EXPECT_EQ(ChunkEndInsideAMessage(run->Stdout(), run->Chunks()), std::nullopt);
}

TEST_F(ScaleReaderTest, SigtermKeepsItsDefaultEffect) {
  VirtualScale& scale = testbed_.AddScale();
  auto run = StartReading();
  ShowOne(*run, scale, ScaleReport(55), 0);
  run->Signal(SIGTERM);
  EXPECT_EQ(Describe(run->Finish()), Describe(KilledBy(SIGTERM)));
  EXPECT_EQ(run->Stdout(), kConnected + WeightLine("5.2"));
  EXPECT_EQ(run->Stderr(), "");
  EXPECT_EQ(scale.Log().releases, 0);
}

TEST(CtrlCTest, BeforeTheConnectionKillsSilently) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale({.string_delay = 400ms});
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
    std::this_thread::sleep_for(200ms);  // inside the enumeration
    if (scale.Log().claims > 0) continue;
    run.Signal(SIGINT);
    // Tried again where a slow start may have opened the scale, and so armed
    // the watcher, before the signal: no claim answered once it was sent
    // means the open had not returned when it was.
    if (scale.Log().claims > 0) {
      run.Finish();
      continue;
    }
    EXPECT_EQ(Describe(run.Finish()), Describe(KilledBy(SIGINT)));
    EXPECT_EQ(run.Stdout(), "");
    EXPECT_EQ(run.Stderr(), "");
    EXPECT_EQ(scale.Log().claims, 0);
    return;
  }
  FAIL() << "the scale was open before the signal every time";
}

// Started with standard input, output or error closed (`>&-`, or by a
// supervisor): the closed one is /dev/null while the program runs, never a
// descriptor the libraries opened (libusb's would take standard output's
// lines), and the program reads the scale and ends at Ctrl+C in order. Two
// or three closed are the kernel tier's: umockdev's preload takes one of
// them for a socket of its own before the program starts.
TEST(ClosedStandardDescriptorsTest, AreDevNullWhileTheProgramRuns) {
  if (std::getenv("SCALE_READER_TEST_WRAPPER") != nullptr)
    GTEST_SKIP() << "the wrapper opens descriptors of its own first";
  for (const int closed : {0, 1, 2}) {
    SCOPED_TRACE("closed: " + std::to_string(closed));
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment(), -1, {},
                   {closed});
    const bool out_closed = closed == STDOUT_FILENO;
    const auto deadline = Clock::now() + kStartBound;
    if (out_closed) {
      while (!(HandlesSigint(run.pid()) && scale.IsReading()) &&
             Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    } else {
      ASSERT_TRUE(run.WaitForOutput(kConnected, kStartBound)) << run.Stdout();
    }
    std::error_code error;
    EXPECT_EQ(
        std::filesystem::read_symlink("/proc/" + std::to_string(run.pid()) +
                                          "/fd/" + std::to_string(closed),
                                      error),
        "/dev/null");
    scale.Send(ScaleReport(1000));
    if (!out_closed) {
      ASSERT_TRUE(run.WaitForOutput("\r", kLineBound)) << run.Stdout();
    } else {
      while (scale.Log().reports_delivered < 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    }
    run.Signal(SIGINT);
    EXPECT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    EXPECT_EQ(run.Stdout(),
              out_closed ? "" : kConnected + WeightLine("95.2") + kFarewell);
    EXPECT_EQ(run.Stderr(), "");
    EXPECT_EQ(scale.Log().releases, 1);
  }
}

TEST_F(ScaleReaderTest, ArgumentsChangeNothing) {
  VirtualScale& scale = testbed_.AddScale();
  auto run = Start({"--version", "-h", "/dev/null"});
  ASSERT_TRUE(run->WaitForOutput(kConnected, kStartBound)) << run->Stdout();
  ShowOne(*run, scale, ScaleReport(63), 0);
  InterruptAndExpectFarewell(*run, WeightLine("6.0"));
}

}  // namespace
}  // namespace virtual_scale
