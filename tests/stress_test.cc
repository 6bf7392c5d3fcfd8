// Many runs, each interrupted at a random moment while reports of random
// lengths flow: every one must end in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>
#include <thread>

#include "expected_output.h"
#include "program_run.h"
#include "virtual_scale.h"

namespace virtual_scale {
namespace {

using namespace std::chrono_literals;

TEST(StressTest, InterruptAtARandomMomentAlwaysEndsInOrder) {
  constexpr int kRuns = 60;
  // A failure's trace shows the seed; putting it in place of the random_device call repeats the
  // same reports and waits, though not the program's own timing.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Length 0 is an empty report, 5 cuts the reading after its low byte, and 6 or more keep it
  // whole.
  std::uniform_int_distribution<int> length(0, 8);
  std::uniform_int_distribution<int> raw(0, 0xFFFF);
  std::uniform_int_distribution<int> gap_ms(0, 300);
  std::uniform_int_distribution<int> interrupt_after_ms(0, 1500);

  for (int r = 0; r < kRuns; ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    std::chrono::milliseconds at{0};
    for (int i = 0; i < 40; ++i) {
      // Gaps add up, so 40 reports average about 6 s of traffic, while the signal comes at most
      // about 1.5 s after connecting.
      at += std::chrono::milliseconds(gap_ms(random));
      scale.Send(ScaleReport(static_cast<std::uint16_t>(raw(random)),
                             static_cast<std::size_t>(length(random))),
                 at);
    }
    ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
    // The random wait starts at the connected line, since an earlier signal may end the program by
    // SIGINT instead of with status 0.
    ASSERT_TRUE(run.WaitForOutput(kConnected, 15s)) << run.Stdout();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(interrupt_after_ms(random)));
    run.Signal(SIGINT);
    ASSERT_EQ(Describe(run.Finish()), Describe(ExitedWith(0)));
    const std::string output = run.Stdout();
    const ReadingOutput parsed = ParseReadingOutput(output);
    EXPECT_TRUE(parsed.connected) << output;
    EXPECT_EQ(parsed.farewells, 1) << output;
    EXPECT_EQ(parsed.rest, "") << output;
    EXPECT_EQ(ChunkEndInsideAMessage(output, run.Chunks()), std::nullopt)
        << output;
    // Stops here because a shorter output would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(output.size(), kFarewell.size());
    EXPECT_EQ(output.substr(output.size() - kFarewell.size()), kFarewell);
    EXPECT_EQ(run.Stderr(), "");
    EXPECT_EQ(scale.Log().releases, 1);
  }
}

}  // namespace
}  // namespace virtual_scale
