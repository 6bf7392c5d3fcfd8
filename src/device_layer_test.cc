// The device layer in this process, over the real hidapi and libusb, against
// a virtual scale. Runs under umockdev's preload.
#include "device_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "main.h"
#include "virtual_scale.h"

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
  const OpenResult opened = OpenDevice(*path);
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

TEST_F(DeviceLayerTest, ReleaseWaitsForAReadInProgressAndIsIdempotent) {
  VirtualScale& scale = testbed_.AddScale();
  std::unique_ptr<Device> device = OpenScale();
  ASSERT_NE(device, nullptr);
  const auto start_reading = [&device](std::atomic<int>& result) {
    return std::thread([&device, &result] {
      ReportBuffer buf{};
      result = device->ReadNewest(buf);
    });
  };
  // Reads that a report ends, with the report coming at varied moments.
  for (int round = 0; round < 19; ++round) {
    std::atomic<int> result{1};
    std::thread reader = start_reading(result);
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 7 % 60));
    scale.Send(ScaleReport(static_cast<std::uint16_t>(round)));
    reader.join();
    EXPECT_EQ(result.load(), 8);
  }
  // A read that only the release ends.
  std::atomic<int> result{1};
  std::thread reader = start_reading(result);
  std::this_thread::sleep_for(25ms);
  device->Release();
  reader.join();
  EXPECT_LT(result.load(), 0) << "a released device reads nothing";
  device->Release();
  EXPECT_EQ(scale.Log().releases, 1);
  device.reset();  // the destructor's release does nothing more
  EXPECT_EQ(scale.Log().releases, 1);
  EXPECT_EQ(scale.Log().claims, 1);
}

}  // namespace
}  // namespace scale_reader
