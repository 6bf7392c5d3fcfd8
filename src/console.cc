#include "console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace scale_reader {

void Console::Write(std::string_view message) {
  const std::lock_guard lock(mutex_);
  if (!closed_) WriteWhole(message);
}

bool Console::WriteLast(std::string_view message, Deadline deadline) {
  // Tried rather than timed: ThreadSanitizer does not follow every timed lock.
  std::unique_lock lock(mutex_, std::defer_lock);
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool was_closed = closed_;
  closed_ = true;
  return !was_closed && WriteWholeBy(message, deadline);
}

void Console::WriteWhole(std::string_view message) const {
  while (!message.empty()) {
    const ssize_t written = ::write(fd_, message.data(), message.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere to report a broken standard output; the loop goes on.
    }
    message.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A blocking write could wait for ever on a pipe nobody reads: it is made
// only once poll says it will not block.
bool Console::WriteWholeBy(std::string_view message, Deadline deadline) const {
  while (!message.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd out = {fd_, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (out.revents & POLLOUT) == 0) return false;
    // No more than a pipe takes at once into the room poll saw.
    const ssize_t written = ::write(
        fd_, message.data(), std::min<std::size_t>(message.size(), PIPE_BUF));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    message.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace scale_reader
