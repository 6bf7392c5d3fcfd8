#include "device_layer.h"

#include <csignal>

#include "read_landing.h"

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

// Blocks every signal the calling thread may block (glibc keeps its cancel
// signal deliverable) for a scope.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

// hidapi holds about 30 reports; reading more than that many empties its queue.
constexpr int kMostQueued = 64;

// Reports queued behind the first one are newer: the scale's present weight
// is the newest that carries bytes. hidapi gives 0 for a zero-length report
// and for an empty queue alike, so a 0 cannot end the catch-up; the count
// does, or a failure once the scale is gone.
int KeepNewestQueued(hid_device* handle, ReportBuffer& buf, int n) {
  for (int i = 0; i < kMostQueued; ++i) {
    ReportBuffer newer{};
    const int newer_n = hid_read_timeout(handle, newer.data(), newer.size(), 0);
    if (newer_n < 0) break;
    if (newer_n == 0) continue;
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

// Safe because hid_read's one cancellation point is its condition wait, where
// the reader blocks every signal handler (glibc 2.41 loses a cancel that lands
// in one, and the restarted wait never ends) and from which hidapi's cleanup
// handler unlocks its mutex; reading_ is let go only once the cancelled reader
// has unwound out of hidapi (by way of the read's own landing, where hidapi
// has no unwind tables), so the release, which takes reading_ before it calls
// hid_close, frees nothing that is still in use.
int Device::ReadNewest(ReportBuffer& buf) {
  // Nowhere but in the wait may a cancellation stop the reader part-way.
  const CancelState not_here(PTHREAD_CANCEL_DISABLE);
  std::unique_lock<std::mutex> inside_hidapi;
  hid_device* handle = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (handle_ == nullptr) return -1;
    handle = handle_;
    reader_ = pthread_self();
    inside_hidapi = std::unique_lock(reading_);
  }
  int n = 0;
  {
    // Signals meant for the process go to another thread meanwhile.
    const SignalsBlocked only_the_cancel;
    const CancelState here(PTHREAD_CANCEL_ENABLE);
    n = ReadWithCancelLanding(handle, buf.data(), buf.size());
  }
  if (n < 0) return n;
  return KeepNewestQueued(handle, buf, n);
}

// Holding mutex_ throughout keeps a second release (the cancelled reader
// unwinding through the destructor) from returning before the handle is closed.
void Device::Release() {
  const std::lock_guard lock(mutex_);
  if (handle_ == nullptr) return;
  std::unique_lock reader_gone(reading_, std::try_to_lock);
  if (!reader_gone) {
    pthread_cancel(reader_);
    reader_gone.lock();
  }
  hid_close(handle_);
  handle_ = nullptr;
}

}  // namespace scale_reader
