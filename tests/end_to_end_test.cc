#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "program_run.h"
#include "virtual_scale.h"

namespace virtual_scale {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

const std::string kNotFound = "\xE2\x9D\x8C Scale not found.\n";
const std::string kConnected =
    "\xE2\x9C\x85 Scale connected. Reading... (Ctrl+C to quit)\n";
const std::string kFarewell = "\n\xF0\x9F\x91\x8B Exiting.\n";

TEST(EndToEndTest, Smoke) {
  Testbed testbed;
  VirtualScale& scale = testbed.AddScale();
  ProgramRun run(SCALE_READER_BINARY, {}, testbed.Environment());
  ASSERT_TRUE(run.WaitForOutput(kConnected, 10s)) << run.Stdout() << Describe(run.Finish(1s)) << run.Stderr();
  scale.Send(ScaleReport(100));
  ASSERT_TRUE(run.WaitForOutput("Weight", 5s)) << run.Stdout();
  run.Signal(SIGINT);
  EXPECT_EQ(run.Finish(), ExitedWith(0));
  EXPECT_EQ(run.Stdout(), "");
  EXPECT_EQ(run.Stderr(), "");
}

}  // namespace
}  // namespace virtual_scale
