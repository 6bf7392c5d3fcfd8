// The one way the program writes to its standard output.
#ifndef SCALE_READER_CONSOLE_H_
#define SCALE_READER_CONSOLE_H_

#include <chrono>
#include <mutex>
#include <string_view>

namespace scale_reader {

// Writes each message whole (write(2) again after a short write), unbuffered,
// so that it is on the terminal before a following pause or exit; serialises
// writers on different threads so that messages never interleave.
class Console {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit Console(int fd) : fd_(fd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Does nothing once WriteLast has the console, whether or not its message
  // went out. Waits as long as standard output does, a non-blocking one too.
  // False when standard output has lost its reader (EPIPE), which SIGPIPE,
  // where the caller blocks it, does not tell.
  bool Write(std::string_view message);

  // Writes message unless standard output, or a writer stuck on it, holds it
  // back past the deadline or has gone; false then. Once it has the console,
  // nothing more is written by anyone, whether or not the message went out.
  bool WriteLast(std::string_view message, Deadline deadline);

 private:
  [[nodiscard]] bool WriteWhole(std::string_view message) const;
  [[nodiscard]] bool WriteWholeBy(std::string_view message,
                                  Deadline deadline) const;
  [[nodiscard]] static bool WriteWholeBy(int fd, bool socket,
                                         std::string_view message,
                                         Deadline deadline);

  const int fd_;
  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace scale_reader

#endif  // SCALE_READER_CONSOLE_H_
