// Preloaded into scale-reader by some end-to-end tests, to hold a moment
// back so that a fault which a quick exit would hide shows every time:
//   SCALE_READER_TEST_HOLD_EXIT_MS: _exit waits this long first, so what the
//     other threads still do before the process ends is seen;
//   SCALE_READER_TEST_HOLD_ARMED_MS: installing a SIGINT handler is followed
//     by this long a wait, between the arming and the connected line.
#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

long Milliseconds(const char* name) {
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

}  // namespace

extern "C" [[noreturn]] void _exit(int status) {
  static const auto real = Real<void (*)(int)>("_exit");
  Hold(Milliseconds("SCALE_READER_TEST_HOLD_EXIT_MS"));
  real(status);
  __builtin_unreachable();
}

extern "C" int sigaction(int signal, const struct sigaction* action,
                         struct sigaction* previous) {
  static const auto real =
      Real<int (*)(int, const struct sigaction*, struct sigaction*)>(
          "sigaction");
  const int result = real(signal, action, previous);
  if (signal == SIGINT && action != nullptr && action->sa_handler != SIG_DFL &&
      action->sa_handler != SIG_IGN) {
    Hold(Milliseconds("SCALE_READER_TEST_HOLD_ARMED_MS"));
  }
  return result;
}
