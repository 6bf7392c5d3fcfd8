// scale-reader: shows the weight on a USB HID scale, live, until Ctrl+C.
#include "main.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "report.h"
#include "standard_fds.h"

namespace scale_reader {
namespace {

// The write end of the interrupt notice: a signal handler reaches nothing
// else. Set once, before the handler is installed.
int interrupt_notice_fd = -1;
// Set by the handler first: Ctrl+C is being handled.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void NoteInterrupt(int /*signal*/) {
  interrupted = true;
  const int saved_errno = errno;
  const char c = 1;
  // A full pipe already holds a pending notice; the extra one adds nothing.
  [[maybe_unused]] const ssize_t ignored = ::write(interrupt_notice_fd, &c, 1);
  errno = saved_errno;
}

// Whether `flag` was set by the deadline.
bool SetBy(const std::atomic<bool>& flag, Console::Deadline deadline) {
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void MaskOnThisThread(int how, int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(how, &one, nullptr);
}

[[noreturn]] void WatchForInterrupt(int notice_fd, Device& device,
                                    Console& console,
                                    const std::atomic<bool>& connected) {
  // Open here even when every other thread blocks SIGINT, as a launcher or a
  // library may make them: a Ctrl+C always has this thread to land on.
  MaskOnThisThread(SIG_UNBLOCK, SIGINT);
  // The same Ctrl+C may end the reader of a pipe on standard output: the
  // farewell then fails with EPIPE here, and the release still comes.
  MaskOnThisThread(SIG_BLOCK, SIGPIPE);
  char c = 0;
  while (::read(notice_fd, &c, 1) < 0 && errno == EINTR) {
  }
  // The farewell closes the console: the connected line must be out first.
  // Neither may hold the release back for long.
  const Console::Deadline deadline =
      std::chrono::steady_clock::now() + kFarewellWait;
  if (SetBy(connected, deadline)) console.WriteLast(kFarewell, deadline);
  device.Release();
  // Touching nothing more: the release may have cancelled the main thread,
  // whose unwinding now destroys the device and the console.
  ::_exit(EXIT_SUCCESS);
}

// Whether a Ctrl+C is being handled, or waits to be.
bool Interrupted() {
  if (interrupted) return true;
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

// Standard output has lost its reader, for good, SIGPIPE blocked on this
// thread. When the same Ctrl+C ended that reader (`scale-reader | tee log`),
// the watcher ends the program, with status 0. Else, once the scale is
// released so that its driver gets it back, SIGPIPE ends the program as its
// default would have; where SIGPIPE is ignored (as in systemd's services),
// status 1 does: a failure with nowhere to write it.
void AfterStandardOutputGone(Device& device) {
  struct sigaction sigpipe_action = {};
  sigaction(SIGPIPE, nullptr, &sigpipe_action);
  // Checked again after the release, which takes a while: a Ctrl+C whose
  // handler had not quite begun at the first look shows by then.
  if (!Interrupted()) device.Release();
  if (Interrupted()) {
    for (;;) ::pause();
  }
  if (sigpipe_action.sa_handler == SIG_IGN) ::_exit(kExitStandardOutputGone);
  // Pending already from the write: delivered at the unblocking. The raise
  // is for where it was not.
  MaskOnThisThread(SIG_UNBLOCK, SIGPIPE);
  ::raise(SIGPIPE);
}

// Never noexcept, nor anything between it and main: the release cancels this
// thread by a forced unwind, which a noexcept frame turns into an abort.
[[noreturn]] void ReadForever(Device& device, Console& console) {
  // The release cancels this thread only while it waits for a report; a
  // status line or a pause is never cut short.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  for (;;) {
    ReportBuffer buf{};
    const int n = device.ReadNewest(buf);
    if (!console.Write(StatusLine(buf, ReadResult{n, n < 0}))) {
      AfterStandardOutputGone(device);
    }
    std::this_thread::sleep_for(kPauseAfterRead);
  }
}

}  // namespace

void ArmInterruptWatcher(Device& device, Console& console,
                         const std::atomic<bool>& connected) {
  int notice[2];
  if (::pipe2(notice, O_CLOEXEC) != 0) std::abort();
  // Only the handler's end must never block.
  ::fcntl(notice[1], F_SETFL, O_NONBLOCK);
  interrupt_notice_fd = notice[1];

  // SIGINT lands on any thread that leaves it open: always the watcher, never
  // the reader while it waits in hidapi (where a handler could make glibc lose
  // the release's cancel). The handler only writes a byte, and what it
  // interrupts is restarted or retried, so any other thread is as safe.
  std::thread watcher(WatchForInterrupt, notice[0], std::ref(device),
                      std::ref(console), std::ref(connected));
  pthread_setname_np(watcher.native_handle(), "sigint-watch");
  watcher.detach();

  struct sigaction action = {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

int RunMainRoutine(Console& console) {
  const std::optional<std::string> path =
      FirstDevicePath(kScaleVendorId, kScaleProductId);
  if (!path) {
    console.Write(kNotFoundLine);
    return kExitScaleUnavailable;
  }
  // The device's destructor is the release guard, should the loop unwind.
  const OpenResult opened = OpenDevice(*path);
  if (!opened.device) {
    console.Write(std::string(kOpenFailedPrefix) + opened.err + "\n");
    return kExitScaleUnavailable;
  }
  // From here a write into a reader gone must not end the program before
  // the scale is released. The libraries' threads, made by now (libusb's
  // event thread, hidapi's reader), keep SIGPIPE open, for whoever sends it:
  // a write's own SIGPIPE goes to the writing thread alone.
  MaskOnThisThread(SIG_BLOCK, SIGPIPE);
  // Armed first: whoever reads "Ctrl+C to quit" may press it at once.
  std::atomic<bool> connected{false};
  ArmInterruptWatcher(*opened.device, console, connected);
  const bool out = console.Write(kConnectedLine);
  connected = true;
  if (!out) AfterStandardOutputGone(*opened.device);
  ReadForever(*opened.device, console);
}

}  // namespace scale_reader

int main() {
  // First: whatever the libraries open must not become standard output.
  scale_reader::OpenClosedStandardDescriptors();
  // An error that escapes the loop ends the process without a word on stderr.
  std::set_terminate([] { std::abort(); });
  scale_reader::Console console(STDOUT_FILENO);
  try {
    return scale_reader::RunMainRoutine(console);
  } catch (...) {
    // Caught so that the unwinding releases the scale; rethrown because the
    // release's cancellation of this thread unwinds through here too.
    throw;
  }
}
