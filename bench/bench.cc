// Figures for scale-reader under a virtual scale: interrupt latency, report
// to line latency, line spacing, CPU of its own threads, peak memory.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.h"
#include "program_run.h"
#include "virtual_scale.h"

namespace {

using namespace std::chrono_literals;
using virtual_scale::ProgramRun;
using virtual_scale::Testbed;
using virtual_scale::VirtualScale;
using Clock = std::chrono::steady_clock;

// Converting to a floating-point duration needs no duration_cast and keeps the fraction: 1,250,000
// ns gives 1.25.
double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes its samples by value, so sorting leaves the caller's order alone. The median is the
// element at n / 2, with no averaging: for 20 samples that is index 10, the eleventh smallest. The
// empty case must return early, as front() and back() need an element.
void PrintFigures(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %8.2f ms  min %8.2f  max %8.2f  (n=%zu)\n", what,
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

// One run of the program with a scale of its own. The member order matters: the scale is added to
// the testbed before run starts the program in that testbed's environment, and destruction goes
// the other way, run first.
struct Reading {
  Testbed testbed;
  VirtualScale& scale = testbed.AddScale();
  ProgramRun run;
  explicit Reading(const std::string& binary)
      : run(binary, {}, testbed.Environment()) {
    // Without a connection no figure means anything, so the whole benchmark ends here with status
    // 1, not just the current measurement.
    if (!run.WaitForOutput(virtual_scale::kConnected, 15s)) {
      std::fprintf(stderr, "scale-reader did not connect\n");
      std::exit(1);
    }
  }
  // lines_before is how many carriage returns the program has already put out; the wait is for one
  // more, so an earlier line cannot be taken for this report's. It lasts 5 s at most.
  void ShowOne(std::uint16_t raw, int lines_before) {
    scale.Send(virtual_scale::ScaleReport(raw));
    run.WaitForOutput("\r", 5s, lines_before + 1);
  }
};

// SIGINT to the end of the process, with the main thread in a read or a pause.
void InterruptLatency(const std::string& binary, int runs) {
  std::vector<double> in_read;
  std::vector<double> in_pause;
  // The parts of either: until the farewell, then the release and the exit.
  std::vector<double> to_farewell;
  std::vector<double> farewell_to_exit;
  // Spread over the wait for a report and over the pause.
  std::mt19937 random(12345);
  // The two ranges leave out 440 to 560 ms after the line, so that a signal near the end of the
  // pause is not filed under the wrong heading. The fixed seed repeats the same delays from one
  // benchmark run to the next.
  std::uniform_int_distribution<int> into_read_ms(560, 960);
  std::uniform_int_distribution<int> into_pause_ms(20, 440);
  for (int r = 0; r < runs; ++r) {
    // SIGINT ends the process, so each sample needs a fresh one. Both kinds feed the two partial
    // figures: 25 runs give 25 samples each for read and pause, but 50 for the parts.
    for (const bool during_pause : {false, true}) {
      Reading reading(binary);
      reading.ShowOne(100, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(
          during_pause ? into_pause_ms(random) : into_read_ms(random)));
      const Clock::time_point sent = Clock::now();
      reading.run.Signal(SIGINT);
      reading.run.Finish();
      (during_pause ? in_pause : in_read)
          .push_back(Ms(reading.run.ended_at() - sent));
      // The last chunk of output is taken as the farewell, which is why the chunks are read only
      // after Finish.
      const Clock::time_point farewell = reading.run.Chunks().back().at;
      to_farewell.push_back(Ms(farewell - sent));
      farewell_to_exit.push_back(Ms(reading.run.ended_at() - farewell));
    }
  }
  PrintFigures("Ctrl+C to exit, waiting in a read", in_read);
  PrintFigures("Ctrl+C to exit, in the pause", in_pause);
  PrintFigures("  of which Ctrl+C to the farewell", to_farewell);
  PrintFigures("  and the farewell to the exit", farewell_to_exit);
}

// A report delivered while the program waits, to its line on stdout.
void ReportToLine(const std::string& binary, int samples) {
  Reading reading(binary);
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(600ms);  // past the pause: waiting in a read
    // i serves twice: as a raw value that differs from the previous report's, and as the number of
    // lines shown so far, since each pass adds one.
    reading.ShowOne(static_cast<std::uint16_t>(i), i);
    const auto delivered = reading.scale.DeliveryTimes().back();
    const auto chunks = reading.run.Chunks();
    ms.push_back(Ms(chunks.back().at - delivered));
  }
  reading.run.Signal(SIGINT);
  reading.run.Finish();
  PrintFigures("report arrival to status line", ms);
}

// Reports far faster than the program shows them.
void LineSpacing(const std::string& binary, std::chrono::seconds how_long) {
  Reading reading(binary);
  // Dividing two durations gives a plain count: 6 s / 20 ms makes 300 reports, enough to last the
  // whole sleep below.
  std::vector<std::uint16_t> raws(static_cast<std::size_t>(how_long / 20ms));
  for (std::size_t i = 0; i < raws.size(); ++i)
    raws[i] = static_cast<std::uint16_t>(i);
  reading.scale.SendEvery(raws, 20ms);
  std::this_thread::sleep_for(how_long);
  reading.run.Signal(SIGINT);
  reading.run.Finish();
  std::vector<double> gaps;
  Clock::time_point previous{};
  for (const auto& chunk : reading.run.Chunks()) {
    if (chunk.bytes.find('\r') == std::string::npos) continue;
    // The clock's epoch stands for "no line yet", so the first line only sets the starting point
    // and n chunks with a carriage return give n - 1 gaps.
    if (previous != Clock::time_point{})
      gaps.push_back(Ms(chunk.at - previous));
    previous = chunk.at;
  }
  PrintFigures("status line spacing (reports every 20 ms)", gaps);
}

struct ThreadFigures {
  std::string label;
  long long on_cpu_ns = 0;
  long long wakeups = 0;  // voluntary plus involuntary context switches
};

// The name must start the line and be followed by the colon, so "voluntary_ctxt_switches" does not
// match the "nonvoluntary_ctxt_switches" line. stoll skips the blanks before the number and stops
// at a unit: " 5120 kB" gives 5120. An unreadable file or an absent field gives 0.
long long StatusField(const std::filesystem::path& status_file,
                      const std::string& field) {
  std::ifstream status(status_file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

// Each thread by id. The main thread is told by its id, which is the process
// id: hidapi's and libusb's threads carry the same name.
std::map<std::string, ThreadFigures> ThreadSamples(pid_t pid) {
  std::map<std::string, ThreadFigures> threads;
  const std::filesystem::path task = "/proc/" + std::to_string(pid) + "/task";
  // With an error code, a process that has already gone yields an empty map instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
    std::ifstream comm(entry.path() / "comm");
    std::ifstream schedstat(entry.path() / "schedstat");
    ThreadFigures figures;
    // A thread may end between the listing and these reads; it is then left out. Only the first
    // number of schedstat, the time spent on a CPU, is used.
    if (!std::getline(comm, figures.label) || !(schedstat >> figures.on_cpu_ns))
      continue;
    const std::string tid = entry.path().filename();
    if (tid == std::to_string(pid)) figures.label += " (main)";
    const std::filesystem::path status = entry.path() / "status";
    figures.wakeups = StatusField(status, "voluntary_ctxt_switches") +
                      StatusField(status, "nonvoluntary_ctxt_switches");
    threads[tid] = figures;
  }
  return threads;
}

// Relies on the " (main)" suffix that ThreadSamples adds to the label.
bool OwnThread(const std::string& label) {
  return label.find("(main)") != std::string::npos || label == "sigint-watch";
}

long PeakResidentKiB(pid_t pid) {
  return static_cast<long>(
      StatusField("/proc/" + std::to_string(pid) + "/status", "VmHWM"));
}

// Each window's figures: the emulation's busy threads make them vary.
void IdleCpu(const std::string& binary, std::chrono::seconds window,
             int windows) {
  Reading reading(binary);
  reading.ShowOne(100, 0);
  std::this_thread::sleep_for(600ms);  // past the pause: waiting for a report
  const pid_t pid = reading.run.pid();
  std::printf(
      "A silent scale, %d windows of %lld s: %% of one core, wake-ups per "
      "second\n",
      windows, static_cast<long long>(window.count()));
  std::map<std::string, std::vector<std::pair<double, double>>> by_thread;
  std::map<std::string, std::string> labels;
  std::vector<double> process_wakeups;
  std::vector<double> own_wakeups;
  for (int w = 0; w < windows; ++w) {
    const auto before = ThreadSamples(pid);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(window);
    const auto after = ThreadSamples(pid);
    // The counters are cumulative, so their growth is divided by the time measured, not by the
    // nominal window: the sleep may overrun and reading /proc takes time too.
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    double process = 0;
    double own = 0;
    for (const auto& [tid, now] : after) {
      const auto was = before.find(tid);
      // A thread started during the window counts from zero. One that ended before the second
      // sample is not counted for this window.
      const ThreadFigures then =
          was != before.end() ? was->second : ThreadFigures{};
      // For example, 50,000,000 ns on a CPU over 10 s is 0.5 % of one core.
      const double cpu = 100.0 *
                         static_cast<double>(now.on_cpu_ns - then.on_cpu_ns) /
                         1e9 / seconds;
      const double wakeups =
          static_cast<double>(now.wakeups - then.wakeups) / seconds;
      by_thread[tid].emplace_back(cpu, wakeups);
      labels[tid] = now.label;
      process += wakeups;
      if (OwnThread(now.label)) own += wakeups;
    }
    process_wakeups.push_back(process);
    own_wakeups.push_back(own);
  }
  // Must come before the signal: once the process has ended, its status file is gone and the peak
  // would read as 0.
  const long peak = PeakResidentKiB(pid);
  reading.run.Signal(SIGINT);
  reading.run.Finish();

  // Keys are thread ids as text, so rows come in text order, "1000" before "999". A thread missing
  // from a window has fewer columns, and they are not aligned to the windows.
  for (const auto& [tid, samples] : by_thread) {
    const std::string& label = labels[tid];
    std::printf("  %-20s", label.c_str());
    for (const auto& [cpu, wakeups] : samples)
      std::printf(" %7.3f %% %7.1f/s", cpu, wakeups);
    std::printf("  %s\n",
                OwnThread(label)
                    ? "(scale-reader's own thread)"
                    : "(libusb/hidapi; busy-loops only under the emulation)");
  }
  std::printf("  %-20s", "own threads, wake-ups");
  for (const double w : own_wakeups) std::printf(" %17.1f/s", w);
  std::printf("\n  %-20s", "whole process");
  for (const double w : process_wakeups) std::printf(" %17.1f/s", w);
  std::printf("\npeak resident memory: %ld KiB\n", peak);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : SCALE_READER_BINARY;
  std::printf("scale-reader benchmark: %s under a virtual scale\n\n",
              binary.c_str());
  // The measurements run one after another, each with its own program and scale, so that none
  // takes CPU time from the next.
  InterruptLatency(binary, 25);
  ReportToLine(binary, 20);
  LineSpacing(binary, 6s);
  IdleCpu(binary, 10s, 3);
  return 0;
}
