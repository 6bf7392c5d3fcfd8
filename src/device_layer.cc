#include "device_layer.h"

namespace scale_reader {
namespace {

// Sets the calling thread's cancelability for a scope.
class CancelState {
 public:
  explicit CancelState(int state) { pthread_setcancelstate(state, &previous_); }
  ~CancelState() { pthread_setcancelstate(previous_, nullptr); }
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_DISABLE;
};

// Reports queued behind the first one are newer: the scale's present weight
// is the last of them. A zero-length report ends the drain, as hidapi gives 0
// for it and for an empty queue alike.
int KeepNewestQueued(hid_device* handle, ReportBuffer& buf, int n) {
  ReportBuffer newer{};
  for (int newer_n = 0;
       (newer_n = hid_read_timeout(handle, newer.data(), newer.size(), 0)) > 0;
       newer.fill(0)) {
    buf = newer;
    n = newer_n;
  }
  return n;
}

}  // namespace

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

// The handshake: a reader marks itself inside hidapi under mutex_; a release
// cancels a marked reader and closes only once the mark is gone. This is safe
// because hid_read's one cancellation point is its condition wait, from which
// hidapi's own cleanup handler unlocks its mutex, and the mark goes only after
// the reader has unwound out of hidapi: hid_close then frees nothing in use.
int Device::ReadNewest(ReportBuffer& buf) {
  // Nowhere but in the wait may a cancellation stop the reader part-way.
  const CancelState not_here(PTHREAD_CANCEL_DISABLE);
  hid_device* handle = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (releasing_) return -1;
    handle = handle_;
    reader_ = pthread_self();
  }
  struct LeftHidapi {
    Device& device;
    ~LeftHidapi() {
      const std::lock_guard lock(device.mutex_);
      device.reader_.reset();
      device.changed_.notify_all();
    }
  } const left{*this};

  int n = 0;
  {
    const CancelState here(PTHREAD_CANCEL_ENABLE);
    n = hid_read(handle, buf.data(), buf.size());
  }
  if (n < 0) return n;
  return KeepNewestQueued(handle, buf, n);
}

void Device::Release() {
  std::unique_lock lock(mutex_);
  // A second release (the cancelled reader unwinding through the destructor)
  // must not return, and let this be destroyed, before the first has closed.
  if (releasing_) {
    changed_.wait(lock, [this] { return handle_ == nullptr; });
    return;
  }
  releasing_ = true;
  if (reader_) {
    pthread_cancel(*reader_);
    changed_.wait(lock, [this] { return !reader_; });
  }
  hid_close(handle_);
  handle_ = nullptr;
  changed_.notify_all();
}

}  // namespace scale_reader
