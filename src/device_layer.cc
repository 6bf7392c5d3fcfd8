#include "device_layer.h"

namespace scale_reader {

std::optional<std::string> FirstDevicePath(std::uint16_t vendor_id,
                                           std::uint16_t product_id) {
  hid_device_info* devices = hid_enumerate(vendor_id, product_id);
  if (devices == nullptr) return std::nullopt;
  std::string path = devices->path != nullptr ? devices->path : "";
  hid_free_enumeration(devices);
  return path;
}

OpenResult OpenDevice(const std::string& path) {
  hid_device* handle = hid_open_path(path.c_str());
  if (handle == nullptr) return {nullptr, kOpenErrorText};
  return {std::make_unique<Device>(handle), ""};
}

int Device::ReadNewest(ReportBuffer& buf) {
  constexpr int kSliceMs = static_cast<int>(kReadSlice.count());
  // hidapi gives 0 both for a slice without a report and for a report of no
  // bytes; both keep the wait going.
  for (;;) {
    // Checked before taking the lock, so that a release waiting for it is not
    // overtaken by the next slice.
    if (stop_.load()) return -1;
    const std::lock_guard lock(io_mutex_);
    if (handle_ == nullptr) return -1;
    const int n = hid_read_timeout(handle_, buf.data(), buf.size(), kSliceMs);
    if (n < 0) return n;
    if (n > 0) return KeepNewestQueued(buf, n);
  }
}

// Needs io_mutex_. Reports queued behind the first one are newer: the scale's
// present weight is the last of them.
int Device::KeepNewestQueued(ReportBuffer& buf, int n) {
  ReportBuffer newer{};
  for (int newer_n = 0;
       (newer_n = hid_read_timeout(handle_, newer.data(), newer.size(), 0)) > 0;
       newer.fill(0)) {
    buf = newer;
    n = newer_n;
  }
  return n;
}

void Device::Release() {
  stop_.store(true);
  const std::lock_guard lock(io_mutex_);
  if (handle_ == nullptr) return;
  hid_close(handle_);
  handle_ = nullptr;
}

}  // namespace scale_reader
