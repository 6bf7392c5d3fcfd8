// The device layer in this process, over the real hidapi and libusb, against
// a virtual scale. Runs under umockdev's preload.
#include "device_layer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "main.h"
#include "virtual_scale.h"

namespace {

// Threads inside hidapi's read, and closes that began while one was: hidapi
// is not instrumented, so the order is watched here, at its entry points.
std::atomic<int> threads_in_read{0};
std::atomic<int> closes{0};
std::atomic<int> closes_with_a_reader_inside{0};

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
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
  ++threads_in_read;
  // Also when the read ends by cancellation, which unwinds through here.
  const Finally left{[] { --threads_in_read; }};
  return real(dev, data, length);
}

extern "C" void hid_close(hid_device* dev) {
  static const auto real = Real<void (*)(hid_device*)>("hid_close");
  ++closes;
  if (threads_in_read > 0) ++closes_with_a_reader_inside;
  real(dev);
}

namespace scale_reader {
namespace {

using namespace std::chrono_literals;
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
    // the life of the process: one test per process, as CTest runs them.
    static bool process_used = false;
    if (process_used) GTEST_SKIP() << "run one test per process";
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

TEST_F(DeviceLayerTest, AfterUnplugQueuedReportsComeFirstThenReadsFail) {
  VirtualScale& scale = testbed_.AddScale();
  const std::unique_ptr<Device> device = OpenScale();
  ASSERT_NE(device, nullptr);
  scale.Send(ScaleReport(100));
  ASSERT_TRUE(QueuedByHidapi(scale, 1));
  scale.Unplug();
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

}  // namespace
}  // namespace scale_reader
