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
  int n = 0;
  // hidapi gives 0 both for a slice without a report and for a report of no
  // bytes; both keep the wait going.
  while (n == 0) {
    // Checked before taking the lock, so that a release waiting for it is not
    // overtaken by the next slice.
    if (stop_.load()) return -1;
    const std::lock_guard lock(io_mutex_);
    if (handle_ == nullptr) return -1;
    n = hid_read_timeout(handle_, buf.data(), buf.size(), kSliceMs);
    if (n <= 0) continue;
    // Reports queued meanwhile are older than the scale's present weight.
    ReportBuffer newer{};
    int newer_n = 0;
    while ((newer_n =
                hid_read_timeout(handle_, newer.data(), newer.size(), 0)) > 0) {
      buf = newer;
      n = newer_n;
      newer.fill(0);
    }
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
