// Emulated USB HID scales for end-to-end tests: umockdev makes them visible
// to a program run with its preload, through the real libusb and hidapi.
#ifndef SCALE_READER_TESTS_VIRTUAL_SCALE_H_
#define SCALE_READER_TESTS_VIRTUAL_SCALE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace virtual_scale {

using Clock = std::chrono::steady_clock;
using Report = std::vector<std::uint8_t>;

struct ScaleOptions {
  std::uint16_t vendor_id = 0x1446;
  std::uint16_t product_id = 0x6A73;
  // The input report's size, and the interrupt endpoint's packet size.
  std::uint8_t report_length = 8;
  // Non-zero: claiming the interface fails with this errno (EBUSY: held by
  // another program or driver; EACCES: no permission).
  int claim_errno = 0;
  // Each string descriptor answers this late, which slows enumeration.
  std::chrono::milliseconds string_delay{0};
};

// What the program did to a scale.
struct DeviceLog {
  int claims = 0;
  int releases = 0;
  int discards = 0;
  int reports_delivered = 0;
  int interrupt_submits = 0;
};

// Whether this process runs behind umockdev's preload, and so sees testbeds.
bool InMockEnvironment();

// A report with the 8-byte layout of the real scale: bytes 4 and 5 carry the
// raw reading, little-endian.
Report ScaleReport(std::uint16_t raw, std::size_t length = 8);

class VirtualScale {
 public:
  VirtualScale(int devnum, ScaleOptions options);
  ~VirtualScale();
  VirtualScale(const VirtualScale&) = delete;
  VirtualScale& operator=(const VirtualScale&) = delete;

  // Delivered in order, each to the program's next interrupt transfer, no
  // earlier than `after` from now.
  void Send(Report report, std::chrono::milliseconds after = {});
  // Every reading in `raws`, one each `spacing`, starting after `first`.
  void SendEvery(const std::vector<std::uint16_t>& raws,
                 std::chrono::milliseconds spacing,
                 std::chrono::milliseconds first = {});
  // From now on the device is gone: the transfer in flight ends with
  // "no device" and every later one fails.
  void Unplug();

  DeviceLog Log() const;
  // When each report so far reached the program's transfer.
  std::vector<Clock::time_point> DeliveryTimes() const;
  // Whether the program keeps a transfer waiting for a report.
  bool IsReading() const;

  const std::string& devnode() const { return devnode_; }
  std::string Description() const;
  UMockdevIoctlBase* handler() const { return handler_; }

 private:
  struct Urb;
  struct PendingReport {
    Report bytes;
    Clock::time_point due;
  };

  static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                     void* self);
  void HandleIoctl(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client);
  void Reap(UMockdevIoctlClient* client);
  void Discard(UMockdevIoctlClient* client);
  void AnswerControl(Urb& urb);
  void DeliverDue();  // needs mutex_

  const int devnum_;
  const ScaleOptions options_;
  const std::string devnode_;
  UMockdevIoctlBase* handler_;

  mutable std::mutex mutex_;
  std::deque<PendingReport> pending_;
  std::deque<std::unique_ptr<Urb>> in_flight_;  // interrupt-IN, waiting
  std::deque<std::unique_ptr<Urb>> completed_;  // ready to be reaped
  std::vector<Clock::time_point> delivery_times_;
  DeviceLog log_;
  bool unplugged_ = false;
};

// A umockdev testbed holding any number of scales (none: no scale attached).
class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  VirtualScale& AddScale(ScaleOptions options = {});

  // What a program needs in its environment to see the testbed's devices.
  std::vector<std::string> Environment() const;

 private:
  UMockdevTestbed* testbed_;
  std::vector<std::unique_ptr<VirtualScale>> scales_;
};

}  // namespace virtual_scale

#endif  // SCALE_READER_TESTS_VIRTUAL_SCALE_H_
