// Preloaded into scale-reader by some end-to-end tests, to hold a moment
// back so that a fault which a quick exit or a lucky order would hide shows
// every time:
//   SCALE_READER_TEST_HOLD_EXIT_MS: _exit waits this long first, so what the
//     other threads still do before the process ends is seen;
//   SCALE_READER_TEST_HOLD_ARMED_MS: installing a SIGINT handler is followed
//     by this long a wait, between the arming and the connected line;
//   SCALE_READER_TEST_HOLD_MAIN_LOCK_MS: the main thread's first mutex lock
//     after that waits this long before it locks, so that any other thread
//     ready to write gets the console first;
//   SCALE_READER_TEST_BLOCK_SIGNALS: "libraries": the threads that libusb and
//     hidapi create start with every signal blocked, as a library may make
//     them; "process": SIGINT is blocked in every thread from the start too,
//     as a launcher may leave it;
//   SCALE_READER_TEST_FAREWELL_AFTER_READER_GONE: the farewell is written
//     only once standard output, a pipe, has no reader left, as when the
//     same Ctrl+C ended the pipeline's reader first;
//   SCALE_READER_TEST_WALL_CLOCK_BACK_S: the wall clock steps back this many
//     seconds during the first pause, once the main thread has read it there;
//   SCALE_READER_TEST_TELL_CLOSE: each hid_close is told on standard error
//     ("hid_close"), where the farewell cannot be (it may not go out at all).
//   SCALE_READER_TEST_HOLD_WATCHER_MS: the interrupt watcher, once woken by
//     Ctrl+C, waits this long before it goes on, which widens the moment
//     between a pipeline's reader ended by the same Ctrl+C and the farewell;
//   SCALE_READER_TEST_TELL_GONE_READER: a status line that the main thread
//     could not write for want of a reader (EPIPE) is told on standard error
//     ("a status line met a reader gone").
//   SCALE_READER_TEST_HOLD_CATCH_UP: the main thread's first read of what
//     is queued behind a report (hid_read_timeout with no wait) is told on
//     standard error ("catching up"), then waits until a thread is cancelled
//     (by the release), 5 s at most ("no release during the catch-up" if
//     none was); at _exit, after its hold, the main thread must still be
//     there, as nothing but the wait for a report may be cut short.
// Whatever the variables, the order of the end is checked, and a breach is
// told on standard error, where the program itself never writes: hid_close
// must come after the farewell (unless told), and no exit handler may run
// once SIGINT is handled (the watcher ends the process with _exit).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

long Number(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : 0;
}

// Sleeps the whole time, whatever signal handlers run meanwhile.
void Hold(long milliseconds) {
  timespec left{milliseconds / 1000, milliseconds % 1000 * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using LockFunction = int (*)(pthread_mutex_t*);

// Resolved before main, as write may be called from a signal handler.
WriteFunction real_write = nullptr;
LockFunction real_mutex_lock = nullptr;

std::atomic<bool> farewell_written{false};
std::atomic<bool> hold_next_main_lock{false};

void Complain(std::string_view breach) {
  [[maybe_unused]] const ssize_t ignored =
      real_write(STDERR_FILENO, breach.data(), breach.size());
}

std::string_view BlockSignals() {
  const char* value = std::getenv("SCALE_READER_TEST_BLOCK_SIGNALS");
  return value != nullptr ? value : "";
}

__attribute__((constructor)) void Resolve() {
  real_write = Real<WriteFunction>("write");
  if (real_mutex_lock == nullptr)
    real_mutex_lock = Real<LockFunction>("pthread_mutex_lock");
  if (BlockSignals() == "process") {
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, nullptr);
  }
}

bool OnMainThread() { return syscall(SYS_gettid) == getpid(); }

bool CalledFromLibrary(const void* caller) {
  Dl_info info{};
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
  const std::string_view file = info.dli_fname;
  return file.find("libusb") != std::string_view::npos ||
         file.find("hidapi") != std::string_view::npos;
}

}  // namespace

// Whether the main thread has not ended.
bool MainThreadRuns() {
  const std::string stat =
      "/proc/self/task/" + std::to_string(getpid()) + "/stat";
  const int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* state = strrchr(text, ')');
  return state != nullptr && state[1] == ' ' && state[2] != 'Z' &&
         state[2] != 'X';
}

extern "C" [[noreturn]] void _exit(int status) {
  static const auto real = Real<void (*)(int)>("_exit");
  Hold(Number("SCALE_READER_TEST_HOLD_EXIT_MS"));
  if (std::getenv("SCALE_READER_TEST_HOLD_CATCH_UP") != nullptr &&
      !MainThreadRuns())
    Complain("the main thread ended before the exit\n");
  real(status);
  __builtin_unreachable();
}

std::atomic<bool> cancel_sent{false};
std::atomic<bool> catch_up_held{false};

extern "C" int pthread_cancel(pthread_t thread) {
  static const auto real = Real<int (*)(pthread_t)>("pthread_cancel");
  const int result = real(thread);
  cancel_sent = true;
  return result;
}

extern "C" int hid_read_timeout(void* device, unsigned char* data,
                                size_t length, int milliseconds) {
  static const auto real =
      Real<int (*)(void*, unsigned char*, size_t, int)>("hid_read_timeout");
  if (milliseconds == 0 && OnMainThread() &&
      std::getenv("SCALE_READER_TEST_HOLD_CATCH_UP") != nullptr &&
      !catch_up_held.exchange(true)) {
    Complain("catching up\n");
    for (int i = 0; i < 500 && !cancel_sent; ++i) Hold(10);
    if (!cancel_sent) Complain("no release during the catch-up\n");
  }
  return real(device, data, length, milliseconds);
}

extern "C" int sigaction(int signal, const struct sigaction* action,
                         struct sigaction* previous) {
  static const auto real =
      Real<int (*)(int, const struct sigaction*, struct sigaction*)>(
          "sigaction");
  const int result = real(signal, action, previous);
  if (signal == SIGINT && action != nullptr && action->sa_handler != SIG_DFL &&
      action->sa_handler != SIG_IGN) {
    std::atexit(
        [] { Complain("an exit handler ran after SIGINT was handled\n"); });
    Hold(Number("SCALE_READER_TEST_HOLD_ARMED_MS"));
    hold_next_main_lock = Number("SCALE_READER_TEST_HOLD_MAIN_LOCK_MS") > 0;
  }
  return result;
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (real_mutex_lock == nullptr)
    real_mutex_lock = Real<LockFunction>("pthread_mutex_lock");
  if (hold_next_main_lock.load(std::memory_order_relaxed) && OnMainThread() &&
      hold_next_main_lock.exchange(false)) {
    Hold(Number("SCALE_READER_TEST_HOLD_MAIN_LOCK_MS"));
  }
  return real_mutex_lock(mutex);
}

// Waits, boundedly, until the pipe on fd has no reader.
void UntilReaderGone(int fd) {
  for (int i = 0; i < 1000; ++i) {
    pollfd out = {fd, 0, 0};
    if (poll(&out, 1, 10) > 0 && (out.revents & POLLERR) != 0) return;
  }
}

bool OnStandardOutput(int fd) {
  if (fd == STDOUT_FILENO) return true;
  struct stat its = {};
  struct stat standard_output = {};
  return fstat(fd, &its) == 0 && fstat(STDOUT_FILENO, &standard_output) == 0 &&
         its.st_dev == standard_output.st_dev &&
         its.st_ino == standard_output.st_ino;
}

std::atomic<bool> first_status_line_written{false};
std::atomic<bool> wall_clock_stepped{false};

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (real_write == nullptr) real_write = Real<WriteFunction>("write");
  static constexpr char kWave[] = "\xF0\x9F\x91\x8B";
  // The farewell may go through a descriptor of standard output's own.
  const bool farewell =
      memmem(data, size, kWave, sizeof kWave - 1) != nullptr &&
      OnStandardOutput(fd);
  if (farewell && std::getenv("SCALE_READER_TEST_FAREWELL_AFTER_READER_GONE"))
    UntilReaderGone(fd);
  const ssize_t written = real_write(fd, data, size);
  const int write_errno = errno;
  if (farewell) farewell_written = true;
  if (written < 0 && write_errno == EPIPE && fd == STDOUT_FILENO &&
      OnMainThread() && std::getenv("SCALE_READER_TEST_TELL_GONE_READER"))
    Complain("a status line met a reader gone\n");
  if (fd == STDOUT_FILENO && size > 0 &&
      static_cast<const char*>(data)[0] == '\r' && OnMainThread())
    first_status_line_written = true;
  errno = write_errno;
  return written;
}

std::atomic<bool> watcher_held{false};

extern "C" ssize_t read(int fd, void* data, size_t size) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
  const ssize_t got = real(fd, data, size);
  const long hold = Number("SCALE_READER_TEST_HOLD_WATCHER_MS");
  if (got <= 0 || hold <= 0) return got;
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  if (std::string_view(name) == "sigint-watch" && !watcher_held.exchange(true))
    Hold(hold);
  return got;
}

// The main thread's first look at the wall clock after its first status line
// is the pause's start, if the pause is timed by the wall clock; from then
// on the clock reads as set back.
extern "C" int clock_gettime(clockid_t clock, timespec* time) {
  static const auto real = Real<int (*)(clockid_t, timespec*)>("clock_gettime");
  const int result = real(clock, time);
  if (result != 0 ||
      (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE))
    return result;
  const long back = Number("SCALE_READER_TEST_WALL_CLOCK_BACK_S");
  if (back <= 0 || !first_status_line_written) return result;
  if (!wall_clock_stepped && OnMainThread()) {
    wall_clock_stepped = true;
    return result;
  }
  if (wall_clock_stepped) time->tv_sec -= back;
  return result;
}

extern "C" void hid_close(void* device) {
  static const auto real = Real<void (*)(void*)>("hid_close");
  if (std::getenv("SCALE_READER_TEST_TELL_CLOSE") != nullptr) {
    Complain("hid_close\n");
  } else if (!farewell_written) {
    Complain("hid_close came before the farewell\n");
  }
  real(device);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  static const auto real =
      Real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
          "pthread_create");
  if (BlockSignals().empty() || !CalledFromLibrary(__builtin_return_address(0)))
    return real(thread, attr, start, arg);
  // A new thread starts with its creator's mask.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int result = real(thread, attr, start, arg);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}
