// Figures for scale-reader on the guest's real USB stack: wake-ups and CPU
// of each thread over silence, Ctrl+C to exit, report to line. Runs inside
// the kernel tier's guest with the gadget plugged in. It also does for the
// scenarios what busybox cannot: a USB reset, and empty reports.
// Usage: kernel_bench_probe SCALE_READER /dev/hidg0
//        kernel_bench_probe reset /dev/bus/usb/BBB/DDD
//        kernel_bench_probe send /dev/hidg0 FILE LENGTH INTERVAL_MS [empty]
//          FILE's reports of LENGTH bytes, INTERVAL_MS apart, each followed
//          by a zero-length write (an empty report) if asked
//        kernel_bench_probe after-line OUTPUT REPORT ACTION...
//          sends REPORT, waits for the status line it brings to OUTPUT, then
//          at once: clock SECONDS (steps the wall clock), send FILE (a burst
//          of 8-byte reports), replug UDC_FILE, or interrupt PGID (SIGINT);
//          prints how many ms of the pause after the line were surely left
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

[[noreturn]] void Die(const std::string& why) {
  std::printf("benchmark failed: %s\n", why.c_str());
  std::exit(1);
}

void PrintFigures(const char* what, std::vector<double> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-52s median %9.2f %s  min %9.2f  max %9.2f  (n=%zu)\n", what,
              v[v.size() / 2], unit, v.front(), v.back(), v.size());
}

// One write to the gadget is one report to the host.
class Gadget {
 public:
  explicit Gadget(const char* path) : fd_(::open(path, O_WRONLY)) {
    if (fd_ < 0) Die(std::string("cannot open ") + path);
  }
  Clock::time_point Send(std::uint16_t raw) {
    const std::uint8_t report[8] = {0x03,
                                    0x04,
                                    0x0B,
                                    0x00,
                                    static_cast<std::uint8_t>(raw & 0xFF),
                                    static_cast<std::uint8_t>(raw >> 8),
                                    0,
                                    0};
    const Clock::time_point at = Clock::now();
    if (::write(fd_, report, sizeof report) != sizeof report) Die("write");
    return at;
  }

 private:
  int fd_;
};

class Run {
 public:
  explicit Run(const char* binary) {
    int out[2];
    if (::pipe(out) != 0) Die("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(binary, binary, nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (!WaitFor("Ctrl+C to quit)\n", 1)) Die("scale-reader did not connect");
  }
  // Until TEXT has appeared COUNT times; the time of the chunk that did it.
  bool WaitFor(const std::string& text, int count,
               Clock::time_point* at = nullptr) {
    const Clock::time_point deadline = Clock::now() + 30s;
    while (Count(text) < count) {
      if (Clock::now() > deadline) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      last_chunk_at_ = Clock::now();
      stdout_.append(buf, static_cast<std::size_t>(n));
    }
    if (at != nullptr) *at = last_chunk_at_;
    return true;
  }
  int Lines() const { return Count("\r"); }
  // SIGINT, then the time until the process has ended.
  double Interrupt() {
    const Clock::time_point sent = Clock::now();
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    const double ms = Ms(Clock::now() - sent);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("not exit 0");
    ::close(out_);
    return ms;
  }
  pid_t pid() const { return pid_; }

 private:
  int Count(const std::string& text) const {
    int n = 0;
    for (std::size_t at = stdout_.find(text); at != std::string::npos;
         at = stdout_.find(text, at + text.size()))
      ++n;
    return n;
  }
  pid_t pid_;
  int out_;
  std::string stdout_;
  Clock::time_point last_chunk_at_;
};

struct ThreadFigures {
  std::string name;
  long long switches = 0;  // voluntary + involuntary: each is a wake-up
  long long on_cpu_ns = 0;
};

// By thread id: ascending ids are the order of creation.
std::map<long, ThreadFigures> Threads(pid_t pid) {
  std::map<long, ThreadFigures> threads;
  const std::filesystem::path task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task)) {
    ThreadFigures f;
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, f.name);
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        f.switches += std::stoll(line.substr(line.find(':') + 1));
    }
    std::ifstream schedstat(entry.path() / "schedstat");
    schedstat >> f.on_cpu_ns;
    threads[std::stol(entry.path().filename().string())] = f;
  }
  return threads;
}

void Silence(const char* binary, Gadget& gadget, int runs) {
  constexpr auto kWindow = 10s;
  std::printf("Over %lld s of silence after one report, %d runs:\n",
              static_cast<long long>(kWindow.count()), runs);
  std::map<std::string, std::vector<double>> wakeups;
  std::map<std::string, std::vector<double>> cpu;
  for (int r = 0; r < runs; ++r) {
    Run run(binary);
    gadget.Send(100);
    if (!run.WaitFor("\r", 1)) Die("no line");
    std::this_thread::sleep_for(1s);
    const auto before = Threads(run.pid());
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto after = Threads(run.pid());
    const double s =
        std::chrono::duration<double>(Clock::now() - start).count();
    const std::string main_name = after.begin()->second.name;
    double all_wakeups = 0;
    double all_cpu = 0;
    double own_wakeups = 0;
    double own_cpu = 0;
    int index = 0;
    for (const auto& [tid, f] : after) {
      const auto was = before.find(tid);
      const ThreadFigures zero;
      const ThreadFigures& b = was != before.end() ? was->second : zero;
      const double w = static_cast<double>(f.switches - b.switches) / s;
      const double c =
          100.0 * static_cast<double>(f.on_cpu_ns - b.on_cpu_ns) / 1e9 / s;
      // Libraries' threads keep the name of the thread that made them (or
      // name themselves libusb_*); the program names its own.
      const bool is_main = tid == run.pid();
      const bool own =
          is_main || (f.name != main_name && f.name.rfind("libusb", 0) != 0);
      // Thread ids differ between runs; the order of creation does not.
      const std::string slot = std::to_string(++index) + " " + f.name +
                               (is_main ? " (main)"
                                : own   ? " (own)"
                                        : " (hidapi/libusb)");
      wakeups[slot].push_back(w);
      cpu[slot].push_back(c);
      all_wakeups += w;
      all_cpu += c;
      if (own) {
        own_wakeups += w;
        own_cpu += c;
      }
    }
    wakeups["~ own threads"].push_back(own_wakeups);
    cpu["~ own threads"].push_back(own_cpu);
    wakeups["~~ whole process"].push_back(all_wakeups);
    cpu["~~ whole process"].push_back(all_cpu);
    run.Interrupt();
  }
  for (const auto& [slot, w] : wakeups) {
    const std::string what = "  wake-ups/s, " + slot;
    PrintFigures(what.c_str(), w, "/s");
  }
  for (const auto& [slot, c] : cpu) {
    const std::string what = "  CPU % of a core, " + slot;
    PrintFigures(what.c_str(), c, "% ");
  }
}

void CtrlC(const char* binary, Gadget& gadget, int runs) {
  std::vector<double> in_read;
  std::vector<double> in_pause;
  for (int r = 0; r < runs; ++r) {
    for (const bool during_pause : {false, true}) {
      Run run(binary);
      gadget.Send(static_cast<std::uint16_t>(r));
      if (!run.WaitFor("\r", 1)) Die("no line");
      if (!during_pause) std::this_thread::sleep_for(800ms);
      (during_pause ? in_pause : in_read).push_back(run.Interrupt());
    }
  }
  PrintFigures("Ctrl+C to exit, waiting in a read", in_read, "ms");
  PrintFigures("Ctrl+C to exit, in the pause", in_pause, "ms");
}

void ReportToLine(const char* binary, Gadget& gadget, int samples) {
  Run run(binary);
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(700ms);  // past the pause: waiting in a read
    const Clock::time_point sent = gadget.Send(static_cast<std::uint16_t>(i));
    Clock::time_point shown;
    if (!run.WaitFor("\r", i + 1, &shown)) Die("no line");
    ms.push_back(Ms(shown - sent));
  }
  run.Interrupt();
  PrintFigures("report (gadget write) to its line", ms, "ms");
}

}  // namespace

// USBDEVFS_RESET, as another program holding the node may do.
int Reset(const char* node) {
  const int fd = ::open(node, O_WRONLY);
  if (fd < 0) Die(std::string("cannot open ") + node);
  if (::ioctl(fd, USBDEVFS_RESET, 0) != 0) Die("USBDEVFS_RESET");
  ::close(fd);
  return 0;
}

int SendFile(const char* gadget, const char* file, std::size_t length,
             int interval_ms, bool empty_after_each) {
  std::ifstream in(file, std::ios::binary);
  const std::string reports((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) Die(std::string("cannot read ") + file);
  const int fd = ::open(gadget, O_WRONLY);
  if (fd < 0) Die(std::string("cannot open ") + gadget);
  Clock::time_point next = Clock::now();
  for (std::size_t at = 0; at + length <= reports.size(); at += length) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(interval_ms);
    if (::write(fd, reports.data() + at, length) !=
        static_cast<ssize_t>(length))
      Die("write");
    if (empty_after_each && ::write(fd, "", 0) != 0) Die("empty write");
  }
  ::close(fd);
  return 0;
}

std::string Contents(const char* file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const char* path, const std::string& bytes) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) Die(std::string("cannot open ") + path);
  if (::write(fd, bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size()))
    Die(std::string("write to ") + path);
  ::close(fd);
}

// In one process, polling each millisecond, so that a slow guest's shell
// does not spend the pause before the action comes.
int AfterLine(char** args, int n) {
  const char* output = args[0];
  const std::string start = Contents(output);
  const long before = std::count(start.begin(), start.end(), '\r');
  Clock::time_point unseen = Clock::now();  // the line comes after this
  WriteAll("/dev/hidg0", Contents(args[1]));
  const Clock::time_point deadline = unseen + 20s;
  for (;;) {
    const Clock::time_point polled = Clock::now();
    const std::string text = Contents(output);
    if (std::count(text.begin(), text.end(), '\r') > before) break;
    if (polled > deadline) Die("no line");
    unseen = polled;
    std::this_thread::sleep_for(1ms);
  }
  const std::string action = n > 2 ? args[2] : "";
  if (action == "clock" && n == 4) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += std::stol(args[3]);
    if (::clock_settime(CLOCK_REALTIME, &now) != 0) Die("clock_settime");
  } else if (action == "send" && n == 4) {
    const std::string burst = Contents(args[3]);
    const int fd = ::open("/dev/hidg0", O_WRONLY);
    if (fd < 0) Die("cannot open /dev/hidg0");
    for (std::size_t at = 0; at + 8 <= burst.size(); at += 8)
      if (::write(fd, burst.data() + at, 8) != 8) Die("write");
    ::close(fd);
  } else if (action == "replug" && n == 4) {
    const std::string udc = Contents(args[3]);
    WriteAll(args[3], "\n");
    std::this_thread::sleep_for(30ms);
    WriteAll(args[3], udc);
  } else if (action == "interrupt" && n == 4) {
    ::kill(-std::stoi(args[3]), SIGINT);
  } else {
    Die("unknown action");
  }
  std::printf("%.0f\n", 500 - Ms(Clock::now() - unseen));
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "after-line")
    return AfterLine(argv + 2, argc - 2);
  if (argc == 3 && std::string(argv[1]) == "reset") return Reset(argv[2]);
  if ((argc == 6 || argc == 7) && std::string(argv[1]) == "send")
    return SendFile(argv[2], argv[3], std::stoul(argv[4]), std::stoi(argv[5]),
                    argc == 7 && std::string(argv[6]) == "empty");
  if (argc != 3) Die("usage: kernel_bench_probe SCALE_READER GADGET_NODE");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf(
      "scale-reader on the real USB stack (dummy_hcd + HID gadget) in a QEMU "
      "guest under TCG: no KVM, so absolute times are several times slower "
      "than on hardware.\n");
  Gadget gadget(argv[2]);
  Silence(argv[1], gadget, 3);
  CtrlC(argv[1], gadget, 10);
  ReportToLine(argv[1], gadget, 20);
  return 0;
}
