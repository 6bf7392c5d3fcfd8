#include "console.h"

#include <unistd.h>

#include <cerrno>

namespace scale_reader {

void Console::Write(std::string_view message) {
  const std::lock_guard lock(mutex_);
  if (!closed_) WriteWhole(message);
}

void Console::WriteLast(std::string_view message) {
  const std::lock_guard lock(mutex_);
  if (!closed_) WriteWhole(message);
  closed_ = true;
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

}  // namespace scale_reader
