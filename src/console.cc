#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>

namespace scale_reader {

namespace {

// After EAGAIN where poll saw room: a terminal may take no part of a line
// into less room than it needs (a line feed becomes two bytes), so poll sees
// room again at once; a pause keeps that from spinning.
constexpr std::chrono::milliseconds kRoomTooSmall{5};

// A description of standard output's own file, opened non-blocking, so that
// a write can never wait; -1 where none is needed or none can be had. On a
// terminal, POLLOUT means some room, not room for the message, and a blocking
// write into less waits for the rest; standard output's own description may
// not be made non-blocking, as others share it. Only pipes and terminals are
// opened again: a regular file never keeps a write waiting (and another
// description would write at its start), and opening another device may do
// something to it.
int OpenedNonBlocking(int fd) {
  struct stat st = {};
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && ::isatty(fd) == 1)) {
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return -1;
  return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool IsSocket(int fd) {
  struct stat st = {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool Console::Write(std::string_view message) {
  const std::lock_guard lock(mutex_);
  return closed_ || WriteWhole(message);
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

bool Console::WriteWhole(std::string_view message) const {
  bool again_after_room = false;
  while (!message.empty()) {
    const ssize_t written = ::write(fd_, message.data(), message.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Another program sharing standard output made it non-blocking: the
      // message waits for room as it would in a blocking write.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (again_after_room) std::this_thread::sleep_for(kRoomTooSmall);
        pollfd out = {fd_, POLLOUT, 0};
        again_after_room = ::poll(&out, 1, -1) > 0;
        continue;
      }
      // Nowhere to report a broken standard output; the loop goes on, but
      // for a reader gone, which the caller hears of.
      return errno != EPIPE;
    }
    again_after_room = false;
    message.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Never waits past the deadline: every write is made only once poll saw
// room, through a description that cannot wait (see OpenedNonBlocking; a
// socket's send is told not to) where standard output is a pipe, a terminal
// or a socket, and straight into a file. Where a terminal cannot be opened
// again (another user's, or no /proc), the write after poll may still wait
// for room, should its reader stall with less room than the message needs.
bool Console::WriteWholeBy(std::string_view message, Deadline deadline) const {
  const int own = OpenedNonBlocking(fd_);
  const bool written =
      WriteWholeBy(own >= 0 ? own : fd_, IsSocket(fd_), message, deadline);
  if (own >= 0) ::close(own);
  return written;
}

bool Console::WriteWholeBy(int fd, bool socket, std::string_view message,
                           Deadline deadline) {
  while (!message.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd out = {fd, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (out.revents & POLLOUT) == 0) return false;
    // No more than a pipe takes at once into the room poll saw.
    const std::size_t size = std::min<std::size_t>(message.size(), PIPE_BUF);
    const ssize_t written =
        socket ? ::send(fd, message.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
               : ::write(fd, message.data(), size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::this_thread::sleep_for(kRoomTooSmall);
        continue;
      }
      return false;
    }
    message.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace scale_reader
