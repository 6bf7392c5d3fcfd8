// The device layer in this process, over the real hidapi and libusb, against
// a virtual scale. Runs under umockdev's preload.
#include "device_layer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main.h"
#include "virtual_scale.h"

namespace {

// Threads inside hidapi's read, and closes that began while one was: hidapi
// is not instrumented, so the order is watched here, at its entry points.
std::atomic<int> threads_in_read{0};
std::atomic<int> closes{0};
std::atomic<int> closes_with_a_reader_inside{0};
std::atomic<int> cancels_sent{0};
// A read that fails once the release waits, after holding its place.
std::atomic<bool> park_next_read{false};
std::atomic<bool> parked{false};
std::atomic<bool> unpark{false};
// One thread watched as it enters a read, and cancels that found it before.
std::atomic<pid_t> watched_tid{0};
std::atomic<bool> watched_inside_read{false};
std::atomic<int> cancels_before_the_read_began{0};
std::atomic<hid_device*> last_closed{nullptr};
std::atomic<int> reads_of_a_closed_handle{0};
// The head of the latest enumeration's list, as hidapi gave it.
std::string enumerated_first_path;  // NOLINT: written before it is read
int enumerated_count = 0;
thread_local bool inside_read = false;

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool WaitsInAFutex(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (file >> number) && number == SYS_futex;
}

template <typename Action>
struct Finally {
  Action action;
  ~Finally() { action(); }
};
template <typename Action>
Finally(Action) -> Finally<Action>;

}  // namespace

// These stand in front of hidapi's own for the device layer linked into this
// test, and forward to them.
extern "C" int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  static const auto real =
      Real<int (*)(hid_device*, unsigned char*, size_t)>("hid_read");
  // Not forwarded: hidapi would use freed memory.
  if (dev == last_closed) {
    ++reads_of_a_closed_handle;
    return -1;
  }
  if (park_next_read.exchange(false)) {
    parked = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!unpark && std::chrono::steady_clock::now() < deadline) {
      sched_yield();
    }
    return -1;
  }
  const bool watched = ThisThread() == watched_tid;
  if (watched) watched_inside_read = true;
  ++threads_in_read;
  inside_read = true;
  // Also when the read ends by cancellation, which unwinds through here.
  const Finally left{[watched] {
    inside_read = false;
    --threads_in_read;
    if (watched) watched_inside_read = false;
  }};
  return real(dev, data, length);
}

extern "C" hid_device_info* hid_enumerate(unsigned short vendor_id,
                                          unsigned short product_id) {
  static const auto real =
      Real<hid_device_info* (*)(unsigned short, unsigned short)>(
          "hid_enumerate");
  hid_device_info* devices = real(vendor_id, product_id);
  enumerated_first_path = devices != nullptr ? devices->path : "";
  enumerated_count = 0;
  for (const hid_device_info* d = devices; d != nullptr; d = d->next) {
    ++enumerated_count;
  }
  return devices;
}

extern "C" int pthread_cancel(pthread_t thread) {
  static const auto real = Real<int (*)(pthread_t)>("pthread_cancel");
  // A reader waiting to enter hidapi must not be one the release may miss.
  // Sampled twice: a futex call in passing (waking the releaser) is no wait.
  const auto waits_outside_the_read = [] {
    return watched_tid != 0 && !watched_inside_read &&
           WaitsInAFutex(watched_tid);
  };
  if (waits_outside_the_read()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (waits_outside_the_read()) ++cancels_before_the_read_began;
  }
  const int result = real(thread);
  ++cancels_sent;
  return result;
}

extern "C" void hid_close(hid_device* dev) {
  static const auto real = Real<void (*)(hid_device*)>("hid_close");
  ++closes;
  if (threads_in_read > 0) ++closes_with_a_reader_inside;
  last_closed = dev;
  real(dev);
}

extern "C" hid_device* hid_open_path(const char* path) {
  static const auto real = Real<hid_device* (*)(const char*)>("hid_open_path");
  hid_device* dev = real(path);
  // The allocator may give a new handle the address of the last one.
  if (dev == last_closed) last_closed = nullptr;
  return dev;
}

namespace scale_reader {
namespace {

using namespace std::chrono_literals;
using virtual_scale::Report;
using virtual_scale::ScaleReport;
using virtual_scale::Testbed;
using virtual_scale::VirtualScale;

// Waits, within a bound that only catches a hang.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What /proc says of one of this process's threads.
std::string TaskFile(pid_t tid, const char* name) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether the thread's status line `field` ("SigPnd", "SigBlk") holds signal.
bool SignalIn(pid_t tid, const char* field, int signal) {
  const std::string status = TaskFile(tid, "status");
  const std::string key = std::string("\n") + field + ":";
  const std::size_t at = status.find(key);
  if (at == std::string::npos) return false;
  const unsigned long long set =
      std::stoull(status.substr(at + key.size()), nullptr, 16);
  return (set >> (signal - 1) & 1) != 0;
}

// Pending because the thread blocks it, not merely not yet taken.
bool SignalHeldBackOn(pid_t tid, int signal) {
  return SignalIn(tid, "SigBlk", signal) && SignalIn(tid, "SigPnd", signal);
}

// The threads of this process.
std::vector<pid_t> Threads() {
  std::vector<pid_t> threads;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    threads.push_back(
        static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return threads;
}

// A handler that, once it has interrupted a read's wait, keeps the reader
// until a cancel has been sent: where a cancel that lands in a handler is
// lost, the restarted wait would then never end.
std::atomic<bool> handler_interrupted_a_read{false};

void HoldTheReaderUntilCancelled(int /*signal*/) {
  if (!inside_read) return;
  handler_interrupted_a_read = true;
  timespec start{};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // No cancellation point in here: the cancel must find the handler itself.
  while (cancels_sent == 0) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 5) return;
    sched_yield();
  }
  // Each return from a system call delivers the pending cancel signal.
  for (int i = 0; i < 100; ++i) sched_yield();
}

// hidapi queues a report before it hands the transfer back for the next one,
// so a transfer submitted after the count-th report means all are queued.
bool QueuedByHidapi(const VirtualScale& scale, int count) {
  return Eventually([&] {
    const virtual_scale::DeviceLog log = scale.Log();
    return log.reports_delivered == count && log.interrupt_submits > count;
  });
}

class DeviceLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!virtual_scale::InMockEnvironment()) {
      GTEST_SKIP() << "needs LD_PRELOAD=libumockdev-preload.so.0";
    }
    // hidapi keeps its libusb context, and so its view of the devices, for
    // the life of the process: one test per process, as CTest runs them and
    // main below does.
    static bool process_used = false;
    if (process_used) FAIL() << "run one test per process";
    process_used = true;
  }

  std::unique_ptr<Device> OpenScale() {
    const std::optional<std::string> path =
        FirstDevicePath(kScaleVendorId, kScaleProductId);
    EXPECT_TRUE(path.has_value());
    if (!path) return nullptr;
    OpenResult opened = OpenDevice(*path);
    EXPECT_EQ(opened.err, "");
    return std::move(opened.device);
  }

  Testbed testbed_;
};

TEST_F(DeviceLayerTest, NoDeviceNoPath) {
  EXPECT_EQ(FirstDevicePath(kScaleVendorId, kScaleProductId), std::nullopt);
}

TEST_F(DeviceLayerTest, RefusedOpenGivesTheErrorText) {
  testbed_.AddScale({.claim_errno = EBUSY});
  const std::optional<std::string> path =
      FirstDevicePath(kScaleVendorId, kScaleProductId);
  ASSERT_TRUE(path.has_value());
  const OpenResult opened = OpenDevice(path.value_or(""));
  EXPECT_EQ(opened.device, nullptr);
  EXPECT_EQ(opened.err, "hidapi: failed to open device");
}

TEST_F(DeviceLayerTest, ReadKeepsTheNewestOfTheQueuedReports) {
  VirtualScale& scale = testbed_.AddScale();
  const std::unique_ptr<Device> device = OpenScale();
  ASSERT_NE(device, nullptr);
  scale.Send(ScaleReport(1, 8));
  scale.Send(ScaleReport(2, 7));
  scale.Send(ScaleReport(3, 6));
  ASSERT_TRUE(QueuedByHidapi(scale, 3));
  ReportBuffer buf{};
  EXPECT_EQ(device->ReadNewest(buf), 6);
  EXPECT_EQ(buf, (ReportBuffer{0x03, 0x04, 0x0B, 0x00, 3, 0, 0, 0}));
}

// hidapi gives 0 for an empty report and for an empty queue alike; neither
// may end the catch-up before the newest report that carries bytes.
TEST_F(DeviceLayerTest, EmptyReportsNeverHideTheNewest) {
  VirtualScale& scale = testbed_.AddScale();
  const std::unique_ptr<Device> device = OpenScale();
  ASSERT_NE(device, nullptr);
  struct Case {
    const char* name;
    std::vector<Report> queued;
    int n;             // what the read gives
    std::uint8_t raw;  // byte 4 of buf, when n > 0
  };
  std::vector<Report> each_followed_by_an_empty_one;
  for (std::uint8_t raw = 1; raw <= 14; ++raw) {
    each_followed_by_an_empty_one.push_back(ScaleReport(raw));
    each_followed_by_an_empty_one.push_back(ScaleReport(0, 0));
  }
  // More than hidapi holds (it drops the oldest past 30), the newest last.
  std::vector<Report> more_than_hidapi_holds;
  for (std::uint8_t raw = 51; raw <= 70; ++raw) {
    more_than_hidapi_holds.push_back(ScaleReport(0, 0));
    more_than_hidapi_holds.push_back(ScaleReport(raw));
  }
  const Case cases[] = {
      {"each followed by an empty one", each_followed_by_an_empty_one, 8, 14},
      {"more than hidapi holds", more_than_hidapi_holds, 8, 70},
      {"an empty one first", {ScaleReport(0, 0), ScaleReport(40)}, 8, 40},
      {"a short one newest", {ScaleReport(41), ScaleReport(42, 5)}, 5, 42},
      {"a short one behind empty ones",
       {ScaleReport(43), ScaleReport(0, 0), ScaleReport(44, 3),
        ScaleReport(0, 0)},
       3,
       0},
      {"only empty ones", {ScaleReport(0, 0), ScaleReport(0, 0)}, 0, 0},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Report& report : c.queued) scale.Send(report);
    sent += static_cast<int>(c.queued.size());
    ASSERT_TRUE(QueuedByHidapi(scale, sent));
    ReportBuffer buf{};
    EXPECT_EQ(device->ReadNewest(buf), c.n);
    if (c.n >= 5) {
      EXPECT_EQ(buf[4], c.raw);
    }
  }
}

TEST_F(DeviceLayerTest, AfterUnplugQueuedReportsComeFirstThenReadsFail) {
  VirtualScale& scale = testbed_.AddScale();
  const std::unique_ptr<Device> device = OpenScale();
  ASSERT_NE(device, nullptr);
  scale.Send(ScaleReport(100));
  ASSERT_TRUE(QueuedByHidapi(scale, 1));
  const std::size_t threads = Threads().size();
  scale.Unplug();
  // hidapi's reader thread ends once it has seen the device gone; only then
  // would a read after the queued report fail.
  ASSERT_TRUE(Eventually([&] { return Threads().size() < threads; }))
      << "hidapi never saw the unplug";
  ReportBuffer buf{};
  EXPECT_EQ(device->ReadNewest(buf), 8);
  EXPECT_EQ(buf[4], 100);
  EXPECT_LT(device->ReadNewest(buf), 0);
  EXPECT_LT(device->ReadNewest(buf), 0);
}

TEST_F(DeviceLayerTest, ReadWaitsUntilAReportComes) {
  VirtualScale& scale = testbed_.AddScale();
  const std::unique_ptr<Device> device = OpenScale();
  ASSERT_NE(device, nullptr);
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> result{1};
    std::thread reader([&device, &result] {
      ReportBuffer buf{};
      result = device->ReadNewest(buf);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 7 % 60));
    EXPECT_EQ(result.load(), 1) << "a silent scale keeps the read waiting";
    scale.Send(ScaleReport(static_cast<std::uint16_t>(round)));
    reader.join();
    EXPECT_EQ(result.load(), 8);
  }
}

TEST_F(DeviceLayerTest, ReleaseEndsAWaitingReadThenClosesOnce) {
  VirtualScale& scale = testbed_.AddScale();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<Device> device = OpenScale();
    ASSERT_NE(device, nullptr);
    std::atomic<bool> returned{false};
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      const Finally mark_ended{[&ended] { ended = true; }};
      ReportBuffer buf{};
      device->ReadNewest(buf);
      returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return threads_in_read == 1; }));
    // Just entered, or long settled in the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 7 % 50));
    device->Release();
    ASSERT_TRUE(Eventually([&] { return ended.load(); }));
    reader.join();
    EXPECT_FALSE(returned) << "only the release could end this read";
    device->Release();
    device.reset();
  }
  EXPECT_EQ(closes_with_a_reader_inside.load(), 0)
      << "hid_close began while a thread was still inside hid_read";
  EXPECT_EQ(closes.load(), kRounds);
  EXPECT_EQ(scale.Log().claims, kRounds);
  EXPECT_EQ(scale.Log().releases, kRounds);
}

// A second read queues behind a first that holds its place inside hidapi;
// the release comes while the second still waits to enter. Once the first
// gives way, the release must cancel the second inside its read, never
// before it has entered.
TEST_F(DeviceLayerTest, ReleaseWaitsForAReadStillEntering) {
  testbed_.AddScale();
  const std::unique_ptr<Device> device = OpenScale();
  ASSERT_NE(device, nullptr);
  park_next_read = true;
  std::thread first([&device] {
    ReportBuffer buf{};
    device->ReadNewest(buf);
  });
  ASSERT_TRUE(Eventually([] { return parked.load(); }));
  std::atomic<bool> second_ended{false};
  std::thread second([&] {
    watched_tid = ThisThread();
    const Finally mark_ended{[&second_ended] { second_ended = true; }};
    ReportBuffer buf{};
    device->ReadNewest(buf);
  });
  ASSERT_TRUE(Eventually(
      [] { return watched_tid != 0 && WaitsInAFutex(watched_tid); }));
  std::atomic<pid_t> releaser_tid{0};
  std::thread releaser([&] {
    releaser_tid = ThisThread();
    device->Release();
  });
  ASSERT_TRUE(Eventually(
      [&] { return releaser_tid != 0 && WaitsInAFutex(releaser_tid); }));
  unpark = true;
  first.join();
  ASSERT_TRUE(Eventually([&] { return second_ended.load(); }));
  second.join();
  releaser.join();
  EXPECT_EQ(cancels_before_the_read_began.load(), 0);
  EXPECT_EQ(reads_of_a_closed_handle.load(), 0);
  EXPECT_EQ(closes_with_a_reader_inside.load(), 0);
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(DeviceLayerTest, ReleaseEndsAWaitThatASignalHandlerInterrupted) {
  testbed_.AddScale();
  const std::unique_ptr<Device> device = OpenScale();
  ASSERT_NE(device, nullptr);
  struct sigaction action = {};
  action.sa_handler = HoldTheReaderUntilCancelled;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    reader_tid = ThisThread();
    const Finally mark_ended{[&ended] { ended = true; }};
    ReportBuffer buf{};
    device->ReadNewest(buf);
    returned = true;
  });
  ASSERT_TRUE(Eventually(
      [&] { return threads_in_read == 1 && WaitsInAFutex(reader_tid); }));
  pthread_kill(reader.native_handle(), SIGUSR1);
  // Either the handler took the signal inside the wait, or the reader holds
  // it back, blocked, until the wait is over.
  ASSERT_TRUE(Eventually([&] {
    return handler_interrupted_a_read || SignalHeldBackOn(reader_tid, SIGUSR1);
  }));

  std::thread releaser([&device] { device->Release(); });
  if (!Eventually([&] { return ended.load(); })) {
    std::fprintf(stderr,
                 "The release hung: the reader never left hid_read after the "
                 "cancel (handler inside the wait: %d).\n",
                 handler_interrupted_a_read.load() ? 1 : 0);
    std::_Exit(1);
  }
  releaser.join();
  reader.join();
  EXPECT_FALSE(returned) << "only the release could end this read";
  EXPECT_FALSE(handler_interrupted_a_read)
      << "a signal handler ran inside the wait";
  EXPECT_EQ(closes_with_a_reader_inside.load(), 0);
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(DeviceLayerTest, OfTwoScalesThePathIsTheFirstHidapiLists) {
  testbed_.AddScale();
  testbed_.AddScale();
  const std::optional<std::string> path =
      FirstDevicePath(kScaleVendorId, kScaleProductId);
  ASSERT_EQ(enumerated_count, 2);
  EXPECT_EQ(path, enumerated_first_path);
}

}  // namespace
}  // namespace scale_reader

namespace {

// Runs this program with these arguments and the environment variable
// kOneTest set; its status, and its standard output when `output` is given.
constexpr char kOneTest[] = "SCALE_READER_ONE_TEST_PER_PROCESS=1";

int RunSelf(const char* self, std::vector<std::string> args,
            std::string* output = nullptr) {
  std::vector<char*> argv = {const_cast<char*>(self)};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** var = environ; *var != nullptr; ++var) envp.push_back(*var);
  envp.push_back(const_cast<char*>(kOneTest));
  envp.push_back(nullptr);
  int out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
  }
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, self, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    ::close(out[1]);
    std::array<char, 4096> chunk{};
    for (ssize_t n = 0; (n = ::read(out[0], chunk.data(), chunk.size())) > 0;) {
      output->append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The full names of the tests the filter selects, as GoogleTest lists them.
std::vector<std::string> SelectedTests(const char* self,
                                       const std::string& filter) {
  std::string listing;
  RunSelf(self, {"--gtest_list_tests", "--gtest_filter=" + filter}, &listing);
  std::vector<std::string> names;
  std::istringstream lines(listing);
  std::string suite;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      suite = line.substr(0, line.find(' '));
    } else {
      const std::size_t start = line.find_first_not_of(' ');
      names.push_back(suite +
                      line.substr(start, line.find(' ', start) - start));
    }
  }
  return names;
}

}  // namespace

// Run directly with more than one test selected, the program runs itself
// once for each, since one process serves one test.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Read before any thread starts.
  const bool one_test = std::getenv(  // NOLINT(concurrency-mt-unsafe)
                            "SCALE_READER_ONE_TEST_PER_PROCESS") != nullptr;
  if (GTEST_FLAG_GET(list_tests) || one_test) return RUN_ALL_TESTS();
  const std::vector<std::string> tests =
      SelectedTests(argv[0], GTEST_FLAG_GET(filter));
  if (tests.size() <= 1) return RUN_ALL_TESTS();
  std::vector<std::string> failed;
  for (const std::string& test : tests) {
    std::vector<std::string> args(argv + 1, argv + argc);
    args.push_back("--gtest_filter=" + test);
    if (RunSelf(argv[0], args) != 0) failed.push_back(test);
  }
  std::printf("%zu tests, one process each: %zu failed\n", tests.size(),
              failed.size());
  for (const std::string& test : failed) {
    std::printf("  FAILED %s\n", test.c_str());
  }
  return failed.empty() ? 0 : 1;
}
