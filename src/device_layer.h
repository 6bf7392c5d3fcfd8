// A thin layer over hidapi's libusb backend: enumerate, open, read, release.
#ifndef SCALE_READER_DEVICE_LAYER_H_
#define SCALE_READER_DEVICE_LAYER_H_

#include <hidapi.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "report.h"

namespace scale_reader {

inline constexpr char kOpenErrorText[] = "hidapi: failed to open device";

// The path of the first HID device with these ids, in hidapi's order; none
// when there is no such device or the enumeration failed.
std::optional<std::string> FirstDevicePath(std::uint16_t vendor_id,
                                           std::uint16_t product_id);

// An open HID device. Releasing is idempotent and may come from another
// thread while a read waits; destruction releases.
class Device {
 public:
  explicit Device(hid_device* handle) : handle_(handle) {}
  ~Device() { Release(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Waits without a time limit until a report is held, then takes every
  // report already queued and leaves in buf the newest that is not empty.
  // Gives that report's length (0 when all were empty), or a negative count
  // when the read failed or the device is released. A release from another
  // thread cancels the calling thread while it waits: the read then ends by
  // unwinding, not by returning. While it waits, the calling thread blocks
  // every signal it can, so a signal meant for the process is handled on
  // another thread.
  int ReadNewest(ReportBuffer& buf);

  void Release();

 private:
  std::mutex mutex_;    // taken by a read on entry, by a release throughout
  std::mutex reading_;  // held by the reader while it is inside hidapi
  hid_device* handle_;  // guarded by mutex_; null once released
  pthread_t reader_{};  // guarded by mutex_; the latest to take reading_
};

struct OpenResult {
  std::unique_ptr<Device> device;  // null when the open failed
  std::string err;
};

OpenResult OpenDevice(const std::string& path);

}  // namespace scale_reader

#endif  // SCALE_READER_DEVICE_LAYER_H_
