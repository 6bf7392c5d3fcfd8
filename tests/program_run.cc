/*
 * Starts a program as a child process, collects what it prints and reports how it ended. The
 * constructor makes the pipes, starts an optional reader for the program's output, then the
 * program itself, and last a thread that runs Drain. That thread appends to buffers guarded by
 * mutex_ and notifies changed_, on which the two waits for output sleep. Wait reaps the child once
 * and keeps the result in ending_; Finish builds on it, killing a child that overruns its time and
 * joining the thread.
 */
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace virtual_scale {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The two variables that need merging are set aside during the copy, so that the inherited value
// and the added one end up in a single entry.
std::vector<std::string> MergedEnvironment(
    const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::string preload_before;
  std::string asan_before;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    if (var.rfind("LD_PRELOAD=", 0) == 0) {
      preload_before = var.substr(11);
    } else if (var.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan_before = var.substr(13);
    } else {
      env.emplace_back(var);
    }
  }
  for (const std::string& var : extra) {
    // The added preload goes first, so the loader searches it before the inherited one: a.so added
    // to an inherited b.so gives LD_PRELOAD=a.so:b.so. Clearing the saved value keeps it from
    // being appended again below.
    if (var.rfind("LD_PRELOAD=", 0) == 0 && !preload_before.empty()) {
      env.push_back(var + ":" + preload_before);
      preload_before.clear();
    } else {
      env.push_back(var);
    }
  }
  if (!preload_before.empty()) env.push_back("LD_PRELOAD=" + preload_before);
  // A sanitized child refuses to start behind umockdev's preload otherwise.
  env.push_back("ASAN_OPTIONS=" + asan_before +
                (asan_before.empty() ? "" : ":") + "verify_asan_link_order=0");
  return env;
}

Ending ExitedWith(int status) { return {true, status, 0}; }
Ending KilledBy(int signal) { return {false, -1, signal}; }

// ExitedWith(2) reads "exit status 2", while KilledBy(2) reads "killed by signal 2" with the
// system's name for it in brackets.
std::string Describe(const Ending& ending) {
  if (ending.exited) return "exit status " + std::to_string(ending.status);
  return std::string("killed by signal ") + std::to_string(ending.signal) +
         " (" + strsignal(ending.signal) + ")";
}

namespace {

// Splits on whitespace alone; quotes have no meaning here, so an argument cannot contain a space.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Started as a shell would start it: no signal blocked or ignored; in the
// process group `group` when it is not -1 (0: a group of its own); with the
// standard descriptors in `closed` closed; SIGPIPE ignored where asked.
pid_t Spawn(const std::vector<char*>& argv, char* const* envp, int in, int out,
            int err, pid_t group, const std::vector<int>& closed = {},
            bool sigpipe_ignored = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative descriptor stands for no input: the child reads end-of-file at once.
  if (in < 0) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // File actions run in the order they were added, so the closes must follow the dup2 calls, which
  // would otherwise open these descriptors again.
  for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Ignored for the spawn alone, which keeps it so across exec: a shell in
  // between would run under the preload too, a foreign one under qemu-user.
  struct sigaction ignore = {};
  struct sigaction before = {};
  ignore.sa_handler = SIG_IGN;
  if (sigpipe_ignored) {
    // A signal in the default set is reset in the child, which would undo the ignoring, so SIGPIPE
    // has to leave the set.
    sigdelset(&all, SIGPIPE);
    sigaction(SIGPIPE, &ignore, &before);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group >= 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, group);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp);
  // Restored before the result is checked, so that a failed start does not leave SIGPIPE ignored
  // in the test process.
  if (sigpipe_ignored) sigaction(SIGPIPE, &before, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself, so the message is made from that and not from
  // errno.
  if (spawned != 0) {
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                             std::strerror(spawned));
  }
  return pid;
}

}  // namespace

ProgramRun::ProgramRun(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& env, int echo_fd,
                       const StandardOutput& standard_output,
                       const std::vector<int>& closed) {
  int out[2];
  int err[2];
  int piped[2] = {-1, -1};
  // Close-on-exec keeps stray pipe ends out of the children; a reader that inherited the write end
  // of its own input would never see end-of-file. The dup2 copies do survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (!standard_output.reader.empty() && ::pipe2(piped, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t group = -1;
  int program_out = standard_output.fd >= 0 ? standard_output.fd : out[1];
  if (!standard_output.reader.empty()) {
    std::vector<std::string> reader_words = Words(standard_output.reader);
    std::vector<char*> reader_argv;
    for (std::string& word : reader_words) reader_argv.push_back(word.data());
    reader_argv.push_back(nullptr);
    // The reader leads a new process group and gets the test's own environment, without the
    // additions in env. Its output goes to the captured pipe in place of the program's.
    reader_pid_ = Spawn(reader_argv, environ, piped[0], out[1], err[1], 0);
    ::close(piped[0]);
    // The program joins the reader's group, so one signal can reach both, as Ctrl+C in a terminal
    // does.
    group = reader_pid_;
    program_out = piped[1];
  }

  // For example "valgrind --error-exitcode=99": every program runs under it.
  std::vector<std::string> argv_strings;
  if (const char* wrapper = std::getenv("SCALE_READER_TEST_WRAPPER"))
    argv_strings = Words(wrapper);
  const char* other_build = std::getenv("SCALE_READER_TEST_BINARY");
  argv_strings.push_back(other_build != nullptr ? other_build : program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  const std::vector<std::string> env_strings = MergedEnvironment(env);
  std::vector<char*> argv;
  // These pointers refer into argv_strings, which must not change until Spawn has returned.
  for (const std::string& a : argv_strings)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env_strings)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_ = Spawn(argv, envp.data(), -1, program_out, err[1], group, closed,
               standard_output.sigpipe_ignored);
  // The parent must drop its write ends, or neither the reader nor Drain would see end-of-file
  // after the children are gone.
  if (piped[1] >= 0) ::close(piped[1]);
  ::close(out[1]);
  ::close(err[1]);
  drainer_ = std::thread(&ProgramRun::Drain, this, out[0], err[0], echo_fd);
}

// Drain ends only when the write ends are closed, so both children are killed and reaped before
// the join.
ProgramRun::~ProgramRun() {
  if (!ending_) {
    ::kill(pid_, SIGKILL);
    Wait(milliseconds(10000));
  }
  if (reader_pid_ > 0) {
    ::kill(reader_pid_, SIGKILL);
    ::waitpid(reader_pid_, nullptr, 0);
  }
  if (drainer_.joinable()) drainer_.join();
}

void ProgramRun::Signal(int signal) const { ::kill(pid_, signal); }

// A negative pid addresses a whole group. Without a reader the program shares the test's group, so
// it is signalled alone.
void ProgramRun::SignalGroup(int signal) const {
  ::kill(reader_pid_ > 0 ? -reader_pid_ : pid_, signal);
}

void ProgramRun::Drain(int stdout_fd, int stderr_fd, int echo_fd) {
  pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
  int open_fds = 2;
  char chunk[65536];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t got = ::read(p.fd, chunk, sizeof chunk);
      // Stamped before the echo and the lock, so that neither delays the recorded arrival time.
      const steady_clock::time_point at = steady_clock::now();
      if (got <= 0) {
        if (p.fd == stdout_fd) {
          const std::lock_guard lock(mutex_);
          stdout_closed_ = true;
          changed_.notify_all();
        }
        ::close(p.fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        p.fd = -1;
        --open_fds;
        continue;
      }
      if (p.fd == stdout_fd && echo_fd >= 0) {
        [[maybe_unused]] const ssize_t echoed =
            ::write(echo_fd, chunk, static_cast<std::size_t>(got));
      }
      const std::lock_guard lock(mutex_);
      if (p.fd == stdout_fd) {
        chunks_.push_back(
            {at, std::string(chunk, static_cast<std::size_t>(got))});
        stdout_.append(chunk, static_cast<std::size_t>(got));
      } else {
        stderr_.append(chunk, static_cast<std::size_t>(got));
      }
      changed_.notify_all();
    }
  }
  const std::lock_guard lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The text sought must not be empty, as the
// search would not advance.
std::size_t ProgramRun::Occurrences(std::string_view text,
                                    std::string_view of) {
  std::size_t count = 0;
  for (std::size_t at = text.find(of); at != std::string_view::npos;
       at = text.find(of, at + of.size())) {
    ++count;
  }
  return count;
}

bool ProgramRun::WaitForOutput(std::string_view text, milliseconds timeout,
                               int count) {
  std::unique_lock lock(mutex_);
  // The end of all output also stops the wait, since nothing more can come; the count is therefore
  // checked again. It covers everything since the start, not just new output.
  return changed_.wait_for(lock, timeout, [&] {
    return Occurrences(stdout_, text) >= static_cast<std::size_t>(count) ||
           output_closed_;
  }) && Occurrences(stdout_, text) >= static_cast<std::size_t>(count);
}

bool ProgramRun::WaitForOutputEnd(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return stdout_closed_; });
}

std::optional<Ending> ProgramRun::Wait(milliseconds timeout) {
  if (ending_) return ending_;
  // A pidfd turns readable when the process ends, which allows a timed wait without reaping. Where
  // it cannot be had, waitpid is polled each millisecond instead.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    if (ready <= 0) return std::nullopt;
  }
  int status = 0;
  const int options = pidfd >= 0 ? 0 : WNOHANG;
  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, options);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // The moment the end was noticed here, which may be later than the end itself.
  ended_at_ = steady_clock::now();
  ending_ = WIFEXITED(status) ? ExitedWith(WEXITSTATUS(status))
                              : KilledBy(WTERMSIG(status));
  return ending_;
}

Ending ProgramRun::Finish(milliseconds timeout) {
  if (std::optional<Ending> ending = Wait(timeout)) {
    if (drainer_.joinable()) drainer_.join();
    return *ending;
  }
  ::kill(pid_, SIGKILL);
  Wait(milliseconds(10000));
  if (drainer_.joinable()) drainer_.join();
  // Signal -1 matches no real signal, which tells a hang from a SIGKILL sent by others. ending_
  // still holds the real ending.
  return {false, -1, -1};  // hung: killed by the test
}

std::string ProgramRun::Stdout() {
  const std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ProgramRun::Stderr() {
  const std::lock_guard lock(mutex_);
  return stderr_;
}

// Returns a copy made under the lock, as Drain may still be appending.
std::vector<OutputChunk> ProgramRun::Chunks() {
  const std::lock_guard lock(mutex_);
  return chunks_;
}

}  // namespace virtual_scale
