#include "console.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The file a descriptor is open on: the console may write to it through a
// description of its own.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

FileId FileOf(int fd) {
  struct stat st = {};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// Writes to this file fail with this errno, this many times, before one is
// made: EINTR, as once poll has seen room a write into a pipe does not wait,
// so no real signal can cut it; EAGAIN, as a terminal whose room is too small
// for the write's first character (a line feed becomes two) fails it.
std::atomic<bool> failing{false};
FileId failed_file;  // NOLINT: set before failing
std::atomic<int> failed_writes_left{0};
std::atomic<int> failure_errno{EINTR};

// Each poll that sees room on this socket is followed by its filling, as
// another writer may take the room before the send that poll was for.
std::atomic<int> socket_filled_fd{-1};

// Each poll that sees room on this file is followed by this descriptor's
// filling it, as another writer on a terminal may take the room before the
// write that poll was for.
std::atomic<bool> taking_room{false};
FileId room_taken_file;  // NOLINT: set before taking_room
std::atomic<int> room_taker_fd{-1};

// Fills a terminal nobody reads through a non-blocking descriptor: until a
// pause lets no more in, as the kernel moves what was written on to the
// other end's buffer a moment later.
void FillTerminal(int fd) {
  const std::string block(256, 'x');
  for (bool took = true; took;) {
    took = false;
    while (write(fd, block.data(), block.size()) > 0) took = true;
    while (write(fd, "x", 1) > 0) took = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Stand in front of the C library's for this test program, and forward to it.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto real =
      reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(
          dlsym(RTLD_NEXT, "write"));
  if (failing && failed_writes_left > 0 && FileOf(fd) == failed_file) {
    --failed_writes_left;
    errno = failure_errno;
    return -1;
  }
  return real(fd, data, size);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  static const auto real =
      reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
  const int ready = real(fds, count, timeout);
  if (ready > 0 && count == 1 && (fds[0].revents & POLLOUT) != 0 &&
      taking_room && fds[0].fd != room_taker_fd &&
      FileOf(fds[0].fd) == room_taken_file) {
    FillTerminal(room_taker_fd);
  }
  if (ready > 0 && count == 1 && (fds[0].revents & POLLOUT) != 0 &&
      fds[0].fd == socket_filled_fd) {
    const std::string block(256, 'x');
    while (send(fds[0].fd, block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
  }
  return ready;
}

namespace scale_reader {
namespace {

// A pipe whose read end is drained on a thread of its own, from the start or
// only once Drain is called.
class CapturedPipe {
 public:
  explicit CapturedPipe(bool drain_now = true) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    if (drain_now) Drain();
  }
  ~CapturedPipe() {
    CloseWriteEnd();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  CapturedPipe(const CapturedPipe&) = delete;
  CapturedPipe& operator=(const CapturedPipe&) = delete;

  [[nodiscard]] int WriteFd() const { return fds_[1]; }
  [[nodiscard]] int ReadFd() const { return fds_[0]; }

  // The reader gone: writes fail with EPIPE.
  void CloseReadEnd() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }

  void Drain() {
    drainer_ = std::thread([this] {
      char chunk[4096];
      ssize_t got = 0;
      while ((got = ::read(fds_[0], chunk, sizeof chunk)) > 0) {
        text_.append(chunk, static_cast<std::size_t>(got));
      }
    });
  }

  // Everything written, once the writers are done.
  const std::string& Text() {
    CloseWriteEnd();
    return text_;
  }

 private:
  void CloseWriteEnd() {
    if (fds_[1] < 0) return;
    ::close(fds_[1]);
    fds_[1] = -1;
    if (drainer_.joinable()) drainer_.join();
  }

  int fds_[2] = {-1, -1};
  std::thread drainer_;
  std::string text_;
};

// Larger than a pipe writes atomically, so only the writer's lock keeps it
// whole.
std::string Message(int writer, int index) {
  const std::string tag =
      "<" + std::to_string(writer) + ":" + std::to_string(index) + ">";
  return tag + std::string(70000, static_cast<char>('a' + writer)) + tag;
}

TEST(ConsoleTest, ConcurrentMessagesNeverInterleave) {
  constexpr int kWriters = 4;
  constexpr int kMessagesEach = 20;
  CapturedPipe pipe;
  Console console(pipe.WriteFd());
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&console, w] {
      for (int i = 0; i < kMessagesEach; ++i) console.Write(Message(w, i));
    });
  }
  for (std::thread& t : writers) t.join();

  std::string rest = pipe.Text();
  std::vector<int> next_index(kWriters, 0);
  for (int m = 0; m < kWriters * kMessagesEach; ++m) {
    ASSERT_GE(rest.size(), 3u);
    const int writer = rest[1] - '0';
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, kWriters);
    const std::string expected = Message(writer, next_index[writer]++);
    ASSERT_EQ(rest.compare(0, expected.size(), expected), 0)
        << "message " << m << " is not whole";
    rest.erase(0, expected.size());
  }
  EXPECT_TRUE(rest.empty());
}

// Far enough off that only a hang reaches it.
Console::Deadline InAWhile() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(20);
}

TEST(ConsoleTest, NothingAfterTheLastMessage) {
  CapturedPipe pipe;
  Console console(pipe.WriteFd());
  console.Write("status");
  std::thread racer([&console] {
    for (int i = 0; i < 1000; ++i) console.Write("late");
  });
  EXPECT_TRUE(console.WriteLast("\nbye\n", InAWhile()));
  racer.join();
  console.Write("after");
  EXPECT_FALSE(console.WriteLast("again", InAWhile()));

  const std::string& text = pipe.Text();
  const std::size_t bye = text.find("\nbye\n");
  ASSERT_NE(bye, std::string::npos);
  EXPECT_EQ(bye + 5, text.size()) << "something was written after the last";
  EXPECT_EQ(text.rfind("status", 0), 0u);
}

// What /proc says a thread of this process waits in: its system call's
// number, or -1.
long SystemCallOf(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (file >> number) ? number : -1;
}

bool WaitsInAWrite(pid_t tid) { return SystemCallOf(tid) == SYS_write; }

std::atomic<int> interruptions{0};
void Interrupt(int /*signal*/) { ++interruptions; }

// SIGUSR1 counted by Interrupt for a scope, without SA_RESTART: a signal
// cuts the system call it lands in.
class InterruptedBySigusr1 {
 public:
  InterruptedBySigusr1() {
    struct sigaction action = {};
    action.sa_handler = Interrupt;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
  }
  ~InterruptedBySigusr1() { sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptedBySigusr1(const InterruptedBySigusr1&) = delete;
  InterruptedBySigusr1& operator=(const InterruptedBySigusr1&) = delete;

 private:
  struct sigaction previous_ = {};
};

// Once the thread waits in a write, SIGUSR1 to it, and a wait until the
// handler has run: the write has returned by then.
void CutTheWriteOf(const std::atomic<pid_t>& tid) {
  for (int i = 0; i < 5000 && !(tid != 0 && WaitsInAWrite(tid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitsInAWrite(tid));
  const int before = interruptions;
  ::syscall(SYS_tgkill, ::getpid(), tid.load(), SIGUSR1);
  for (int i = 0; i < 10000 && interruptions == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(interruptions.load(), before) << "the signal never landed";
}

// A signal that lands while a write waits on a full pipe makes write return
// short, with what it had written; the rest must follow.
TEST(ConsoleTest, AMessageCutShortBySignalsIsWrittenWhole) {
  const InterruptedBySigusr1 handled;
  CapturedPipe pipe(/*drain_now=*/false);
  const int capacity = ::fcntl(pipe.WriteFd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  Console console(pipe.WriteFd());
  const std::string message = Message(0, 0) + Message(1, 0) + Message(2, 0);
  std::atomic<pid_t> writer_tid{0};
  std::string received;
  std::jthread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    console.Write(message);
  });
  for (int cut = 0; cut < 3; ++cut) {
    // Full pipe: the writer has written part of the message and waits.
    int queued = 0;
    for (int i = 0; i < 5000 && queued < capacity; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(::ioctl(pipe.ReadFd(), FIONREAD, &queued), 0);
    }
    ASSERT_EQ(queued, capacity);
    // And waits inside its write, which the signal then cuts short; room
    // for the next part only once the cut has been made.
    ASSERT_NO_FATAL_FAILURE(CutTheWriteOf(writer_tid));
    std::string room(static_cast<std::size_t>(capacity), '\0');
    ASSERT_EQ(::read(pipe.ReadFd(), room.data(), room.size()), capacity);
    received += room;
  }
  pipe.Drain();
  writer.join();
  EXPECT_EQ(received + pipe.Text(), message);
}

bool WaitsInAPoll(pid_t tid) {
  const long number = SystemCallOf(tid);
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Fills the pipe so that the next write would wait.
void Fill(const CapturedPipe& pipe) {
  const int flags = ::fcntl(pipe.WriteFd(), F_GETFL);
  ::fcntl(pipe.WriteFd(), F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(pipe.WriteFd(), block.data(), block.size()) > 0) {
  }
  ::fcntl(pipe.WriteFd(), F_SETFL, flags);
}

// The last message must never keep its writer for ever: not when standard
// output is a pipe nobody reads, not when another writer is stuck on one,
// not when the reader has gone.
TEST(ConsoleTest, TheLastMessageGivesUpOnAStandardOutputThatDoesNotTakeIt) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
  for (const char* stdout_is : {"full", "full, a writer stuck", "gone"}) {
    SCOPED_TRACE(stdout_is);
    CapturedPipe pipe(/*drain_now=*/false);
    Console console(pipe.WriteFd());
    std::jthread stuck;
    if (std::string_view(stdout_is) == "gone") {
      pipe.CloseReadEnd();
    } else {
      Fill(pipe);
    }
    if (std::string_view(stdout_is) == "full, a writer stuck") {
      std::atomic<pid_t> stuck_tid{0};
      stuck = std::jthread([&console, &stuck_tid] {
        stuck_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        console.Write("status");
      });
      // Inside its write, holding the console, before the last message.
      for (int i = 0;
           i < 10000 && !(stuck_tid != 0 && WaitsInAWrite(stuck_tid)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(WaitsInAWrite(stuck_tid)) << "the writer is not stuck";
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    EXPECT_FALSE(console.WriteLast("\nbye\n", deadline));
    EXPECT_LT(std::chrono::steady_clock::now(),
              deadline + std::chrono::seconds(10))
        << "a hang";
    if (stuck.joinable()) {
      pipe.Drain();
      stuck.join();
    }
  }
  // The write into the gone pipe left a SIGPIPE pending on this thread.
  const timespec now{0, 0};
  while (sigtimedwait(&sigpipe, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A pipe with room takes the last message within the deadline.
TEST(ConsoleTest, TheLastMessageGoesOutWhenThePipeHasRoomAgain) {
  CapturedPipe pipe(/*drain_now=*/false);
  Console console(pipe.WriteFd());
  Fill(pipe);
  std::jthread reader([&pipe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pipe.Drain();
  });
  EXPECT_TRUE(console.WriteLast("\nbye\n", InAWhile()));
  reader.join();
  const std::string& text = pipe.Text();
  EXPECT_EQ(text.substr(text.size() - 5), "\nbye\n");
}

// Past its deadline the last message is not written, and nothing waits:
// not for room in a full pipe either.
TEST(ConsoleTest, TheLastMessageIsNotWrittenPastItsDeadline) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "with room");
    CapturedPipe pipe(/*drain_now=*/false);
    Console console(pipe.WriteFd());
    if (full) Fill(pipe);
    std::atomic<bool> done{false};
    std::atomic<bool> written{false};
    std::jthread writer([&] {
      written = console.WriteLast("\nbye\n", std::chrono::steady_clock::now() -
                                                 std::chrono::milliseconds(1));
      done = true;
    });
    for (int i = 0; i < 10000 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done) << "a hang";
    pipe.Drain();  // lets a hung writer go
    writer.join();
    EXPECT_FALSE(written);
    EXPECT_EQ(pipe.Text().find("bye"), std::string::npos);
  }
}

// A second Ctrl+C while the last message waits for room must not lose it:
// signals that cut its poll, or its write, are waited through.
TEST(ConsoleTest, TheLastMessageWaitsOnThroughSignals) {
  const InterruptedBySigusr1 handled;
  CapturedPipe pipe(/*drain_now=*/false);
  Console console(pipe.WriteFd());
  Fill(pipe);
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> done{false};
  std::atomic<bool> written{false};
  std::jthread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    written = console.WriteLast("\nbye\n", InAWhile());
    done = true;
  });
  const auto until_in_a_poll = [&] {
    for (int i = 0; i < 10000 && !done && !WaitsInAPoll(writer_tid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WaitsInAPoll(writer_tid);
  };
  for (int cut = 0; cut < 3; ++cut) {
    ASSERT_TRUE(until_in_a_poll()) << "cut " << cut;
    const int before = interruptions;
    ::syscall(SYS_tgkill, ::getpid(), writer_tid.load(), SIGUSR1);
    for (int i = 0; i < 10000 && interruptions == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(interruptions.load(), before) << "the signal never landed";
  }
  EXPECT_TRUE(until_in_a_poll()) << "a signal ended the wait";
  failed_writes_left = 2;
  failure_errno = EINTR;
  failed_file = FileOf(pipe.WriteFd());
  failing = true;
  pipe.Drain();
  writer.join();
  failing = false;
  EXPECT_TRUE(written);
  EXPECT_EQ(failed_writes_left.load(), 0);
  const std::string& text = pipe.Text();
  EXPECT_EQ(text.substr(text.size() - 5), "\nbye\n");
}

// A handler without SA_RESTART (a library's, a preload's) may cut a write
// that waits on a full pipe before it wrote a byte: EINTR, and the message
// must still go out.
TEST(ConsoleTest, AWriteCutBeforeItsFirstByteIsMadeAgain) {
  const InterruptedBySigusr1 handled;
  CapturedPipe pipe(/*drain_now=*/false);
  Fill(pipe);
  Console console(pipe.WriteFd());
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> written{false};
  std::jthread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    written = console.Write("status");
  });
  ASSERT_NO_FATAL_FAILURE(CutTheWriteOf(writer_tid));
  pipe.Drain();
  writer.join();
  EXPECT_TRUE(written);
  const std::string& text = pipe.Text();
  EXPECT_EQ(text.substr(text.find_first_not_of('x')), "status");
}

// Room that poll sees but too small for the write (EAGAIN), then enough:
// every message waits it out, pausing between tries rather than spinning,
// and goes out; the last one too while its deadline is ahead.
TEST(ConsoleTest, RoomTooSmallForAWhileIsWaitedOutWithoutSpinning) {
  constexpr int kTooSmall = 20;
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last ? "the last message" : "a message");
    CapturedPipe pipe;
    Console console(pipe.WriteFd());
    failed_writes_left = kTooSmall;
    failure_errno = EAGAIN;
    failed_file = FileOf(pipe.WriteFd());
    failing = true;
    const auto start = std::chrono::steady_clock::now();
    const bool written = last ? console.WriteLast("\nbye\n", InAWhile())
                              : console.Write("\nbye\n");
    const auto took = std::chrono::steady_clock::now() - start;
    failing = false;
    EXPECT_TRUE(written);
    EXPECT_EQ(failed_writes_left.load(), 0);
    // A pause after each EAGAIN but the first of a message's.
    EXPECT_GE(took, (kTooSmall - 1) * std::chrono::milliseconds(5))
        << "the tries spin";
    EXPECT_EQ(pipe.Text(), "\nbye\n");
  }
}

// Standard output a socket (a service's, under systemd): the last message
// goes out where there is room, and never waits past its deadline nor
// raises SIGPIPE where there is none or the reader has gone.
TEST(ConsoleTest, TheLastMessageIntoASocket) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
  enum class Socket : std::uint8_t { kWithRoom, kRoomTaken, kReaderGone };
  const struct {
    Socket socket;
    const char* name;
    bool written;
  } cases[] = {
      {Socket::kWithRoom, "with room", true},
      {Socket::kRoomTaken, "its room taken after the poll", false},
      {Socket::kReaderGone, "its reader gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    if (c.socket == Socket::kReaderGone) ::close(ends[1]);
    if (c.socket == Socket::kRoomTaken) socket_filled_fd = ends[0];
    Console console(ends[0]);
    std::atomic<bool> done{false};
    std::atomic<bool> written{false};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::jthread writer([&] {
      written = console.WriteLast("\nbye\n", deadline);
      // SIGPIPE goes to the writing thread.
      sigset_t pending;
      sigpending(&pending);
      EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "SIGPIPE raised";
      done = true;
    });
    for (int i = 0; i < 5000 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done) << "the last message waited past its deadline";
    socket_filled_fd = -1;
    std::string seen;
    if (c.socket == Socket::kRoomTaken) {
      ::shutdown(ends[1], SHUT_RD);  // lets a hung writer go
    }
    writer.join();
    if (c.socket == Socket::kWithRoom) {
      seen.resize(64);
      seen.resize(static_cast<std::size_t>(
          std::max<ssize_t>(::recv(ends[1], seen.data(), seen.size(), 0), 0)));
    }
    EXPECT_EQ(written.load(), c.written);
    if (c.written) {
      EXPECT_EQ(seen, "\nbye\n");
    }
    ::close(ends[0]);
    if (c.socket != Socket::kReaderGone) ::close(ends[1]);
  }
  const timespec now{0, 0};
  while (sigtimedwait(&sigpipe, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Another program sharing standard output may have made it non-blocking:
// a full pipe then gives EAGAIN, and the message must wait for room, whole
// and in order, not be dropped.
TEST(ConsoleTest, AFullNonBlockingOutputTakesEveryMessageOnceThereIsRoom) {
  CapturedPipe pipe(/*drain_now=*/false);
  Fill(pipe);
  ::fcntl(pipe.WriteFd(), F_SETFL,
          ::fcntl(pipe.WriteFd(), F_GETFL) | O_NONBLOCK);
  Console console(pipe.WriteFd());
  // Larger than the pipe, so that it also goes in parts.
  const std::string first = Message(0, 0);
  const std::string second = "\r a status line";
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> written{false};
  std::jthread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    written = console.Write(first) && console.Write(second);
  });
  for (int i = 0;
       i < 10000 && !written && !(writer_tid != 0 && WaitsInAPoll(writer_tid));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(written) << "written into a full pipe";
  pipe.Drain();
  writer.join();
  EXPECT_TRUE(written);
  const std::string& text = pipe.Text();
  const std::size_t filled = text.find_first_not_of('x');
  ASSERT_NE(filled, std::string::npos) << "the messages were dropped";
  EXPECT_EQ(text.substr(filled), first + second);
}

// A terminal nobody reads (a hung terminal window): poll's POLLOUT there
// means some room, and a blocking write into less than the message needs
// waits for the rest. The farewell must keep its deadline on every kind of
// standard output, and go out where there is room.
TEST(ConsoleTest, TheLastMessageKeepsItsDeadlineWhateverStandardOutputIs) {
  enum class Out : std::uint8_t {
    kFullPipe,
    kFullTerminal,
    kTerminalRoomTaken,
    kTerminal,
    kFile
  };
  const struct {
    Out out;
    const char* name;
    bool written;
  } cases[] = {
      {Out::kFullPipe, "a full pipe", false},
      {Out::kFullTerminal, "a terminal whose reader stalled", false},
      {Out::kTerminalRoomTaken,
       "a terminal whose reader stalled, its room taken after the poll", false},
      {Out::kTerminal, "a terminal with room", true},
      {Out::kFile, "a file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedPipe pipe(/*drain_now=*/false);
    int fd = pipe.WriteFd();
    int master = -1;
    int filler = -1;
    char file_name[] = "/tmp/console_test.XXXXXX";
    if (c.out == Out::kFile) {
      fd = ::mkstemp(file_name);
      ASSERT_GE(fd, 0);
      ::unlink(file_name);
      ASSERT_EQ(::write(fd, "status", 6), 6);
    } else if (c.out != Out::kFullPipe) {
      master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(master, 0);
      ASSERT_EQ(::grantpt(master), 0);
      ASSERT_EQ(::unlockpt(master), 0);
      std::array<char, 64> name{};
      ASSERT_EQ(::ptsname_r(master, name.data(), name.size()), 0);
      fd = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      filler =
          ::open(name.data(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_GE(filler, 0);
    }
    if (c.out == Out::kFullPipe) Fill(pipe);
    if (c.out == Out::kFullTerminal) FillTerminal(filler);
    if (c.out == Out::kTerminalRoomTaken) {
      room_taken_file = FileOf(fd);
      room_taker_fd = filler;
      taking_room = true;
    }
    Console console(fd);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::atomic<bool> done{false};
    std::atomic<bool> written{false};
    std::jthread writer([&] {
      written = console.WriteLast("\nbye\n", deadline);
      done = true;
    });
    // A hang shows past this; the release lets a hung writer go.
    for (int i = 0; i < 5000 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done) << "the last message waited past its deadline";
    taking_room = false;
    std::string seen;
    if (master >= 0) {
      ::fcntl(master, F_SETFL, O_NONBLOCK);
      char chunk[4096];
      for (int i = 0; i < 5000 && !done; ++i) {
        while (::read(master, chunk, sizeof chunk) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      writer.join();
      for (ssize_t got = 0; (got = ::read(master, chunk, sizeof chunk)) > 0;) {
        seen.append(chunk, static_cast<std::size_t>(got));
      }
    } else {
      pipe.Drain();
      writer.join();
      if (c.out == Out::kFile) {
        seen.resize(64);
        seen.resize(static_cast<std::size_t>(
            std::max<ssize_t>(::pread(fd, seen.data(), seen.size(), 0), 0)));
      }
    }
    EXPECT_EQ(written.load(), c.written);
    if (c.written) {
      // A terminal turns each line feed into a carriage return and one.
      EXPECT_EQ(seen, c.out == Out::kFile ? "status\nbye\n" : "\r\nbye\r\n");
    }
    for (const int open_fd : {master, filler, c.out == Out::kFile ? fd : -1}) {
      if (open_fd >= 0) ::close(open_fd);
    }
    if (c.out != Out::kFile && c.out != Out::kFullPipe) ::close(fd);
  }
}

TEST(ConsoleTest, WritesExactBytes) {
  CapturedPipe pipe;
  Console console(pipe.WriteFd());
  const std::string bytes("\r\0\xF0\x9F\x93\xA6\n", 7);
  console.Write(bytes);
  EXPECT_EQ(pipe.Text(), bytes);
}

}  // namespace
}  // namespace scale_reader
