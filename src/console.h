// The one way the program writes to its standard output.
#ifndef SCALE_READER_CONSOLE_H_
#define SCALE_READER_CONSOLE_H_

#include <mutex>
#include <string_view>

namespace scale_reader {

// Writes each message whole with a single write(2), unbuffered, so that it is
// on the terminal before a following pause or exit; serialises writers on
// different threads so that messages never interleave.
class Console {
 public:
  explicit Console(int fd) : fd_(fd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Does nothing once the last message is out.
  void Write(std::string_view message);

  // Writes message; after it nothing more is written by anyone.
  void WriteLast(std::string_view message);

 private:
  void WriteWhole(std::string_view message) const;

  const int fd_;
  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace scale_reader

#endif  // SCALE_READER_CONSOLE_H_
