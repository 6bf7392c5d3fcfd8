// A thin layer over hidapi's libusb backend: enumerate, open, read, release.
#ifndef SCALE_READER_DEVICE_LAYER_H_
#define SCALE_READER_DEVICE_LAYER_H_

#include <hidapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "report.h"

namespace scale_reader {

// How long one wait inside hidapi lasts before the stop mark is looked at
// again. It bounds how long a release waits for a read in progress (Ctrl+C
// must end the process within 100 ms), and sets how often an idle reader
// wakes up.
inline constexpr std::chrono::milliseconds kReadSlice{75};

inline constexpr char kOpenErrorText[] = "hidapi: failed to open device";

// The path of the first HID device with these ids, in hidapi's order; none
// when there is no such device or the enumeration failed.
std::optional<std::string> FirstDevicePath(std::uint16_t vendor_id,
                                           std::uint16_t product_id);

// An open HID device. Releasing is idempotent and may come from another
// thread while a read is in progress; destruction releases.
class Device {
 public:
  explicit Device(hid_device* handle) : handle_(handle) {}
  ~Device() { Release(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Waits without a time limit until at least one report is held, then takes
  // every report already queued and leaves the newest in buf. Gives the
  // newest report's length, or a negative count when the read failed or the
  // device was released.
  int ReadNewest(ReportBuffer& buf);

  void Release();

 private:
  int KeepNewestQueued(ReportBuffer& buf, int n);

  // Held while a thread is inside hidapi with handle_: hidapi's close frees
  // what a read in progress still uses.
  std::mutex io_mutex_;
  hid_device* handle_;  // guarded by io_mutex_; null once released
  std::atomic<bool> stop_{false};
};

struct OpenResult {
  std::unique_ptr<Device> device;  // null when the open failed
  std::string err;
};

OpenResult OpenDevice(const std::string& path);

}  // namespace scale_reader

#endif  // SCALE_READER_DEVICE_LAYER_H_
