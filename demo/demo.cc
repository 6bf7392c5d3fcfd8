// Shows scale-reader at work without a scale: a virtual scale on which a
// parcel is put, then taken off, and which is unplugged at the end.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "program_run.h"
#include "virtual_scale.h"

using namespace std::chrono_literals;
using virtual_scale::ProgramRun;

int main(int argc, char** argv) {
  const char* program = argc > 1 ? argv[1] : SCALE_READER_BINARY;
  virtual_scale::Testbed testbed;
  virtual_scale::VirtualScale& scale = testbed.AddScale();

  // Raw readings, one every 100 ms: empty, a 7.5 lb parcel settling, steady,
  // lifted off, empty again.
  std::vector<std::uint16_t> raws(15, 0);
  for (const std::uint16_t settling : {180, 520, 980, 1390, 1305, 1262, 1271}) {
    raws.push_back(settling);
  }
  raws.insert(raws.end(), 30, 1268);
  for (const std::uint16_t lifting : {1150, 640, 130, 4})
    raws.push_back(lifting);
  raws.insert(raws.end(), 20, 0);
  scale.SendEvery(raws, 100ms, 300ms);

  std::printf(
      "A virtual scale: a parcel goes on, comes off, and the scale is "
      "unplugged.\n\n");
  std::fflush(stdout);
  ProgramRun run(program, {}, testbed.Environment(), STDOUT_FILENO);
  std::this_thread::sleep_for(300ms + raws.size() * 100ms + 600ms);
  scale.Unplug();
  std::this_thread::sleep_for(2s);
  run.Signal(SIGINT);  // as if Ctrl+C were pressed
  const virtual_scale::Ending ending = run.Finish();
  std::printf("\n(scale-reader ended with %s)\n",
              virtual_scale::Describe(ending).c_str());
  return ending == virtual_scale::ExitedWith(0) ? 0 : 1;
}
