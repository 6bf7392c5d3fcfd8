// Runs a program as a child, recording its output with a time for each
// chunk, and how it ended.
#ifndef SCALE_READER_TESTS_PROGRAM_RUN_H_
#define SCALE_READER_TESTS_PROGRAM_RUN_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace virtual_scale {

struct OutputChunk {
  std::chrono::steady_clock::time_point at;
  std::string bytes;
};

struct Ending {
  bool exited = false;  // else killed by `signal`
  int status = -1;
  int signal = 0;
  bool operator==(const Ending&) const = default;
};

// This process's environment with `extra` added, as a program run against
// the virtual scales needs it: LD_PRELOAD prepended to any set already, and
// a sanitized program let start behind umockdev's preload.
std::vector<std::string> MergedEnvironment(
    const std::vector<std::string>& extra);

Ending ExitedWith(int status);
Ending KilledBy(int signal);
std::string Describe(const Ending& ending);

// Where the program's standard output goes, when not straight to the test.
struct StandardOutput {
  // Through this program (a command line: words split at spaces), as into a
  // pipeline's reader, which writes on to the test; the two run in a process
  // group of their own.
  std::string reader;
  // Into this descriptor as it is, unread by the test.
  int fd = -1;
  // The program started with SIGPIPE ignored, as systemd starts a service
  // and `trap '' PIPE` a shell's commands.
  bool sigpipe_ignored = false;
};

class ProgramRun {
 public:
  // `env` is added to this process's environment (LD_PRELOAD is prepended to
  // any set already). Arguments after the program's own path. Standard output
  // is also copied to `echo_fd` as it comes, when given. The environment
  // variable SCALE_READER_TEST_WRAPPER, when set, is a command line that the
  // program runs under (valgrind, say); SCALE_READER_TEST_BINARY, when set,
  // runs instead of `program` (another build of scale-reader: a packaged
  // one, or one for another architecture under a qemu-user wrapper).
  // Standard input, output or error are left closed, as `>&-` leaves them,
  // where `closed` names them.
  ProgramRun(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, int echo_fd = -1,
             const StandardOutput& out = {},
             const std::vector<int>& closed = {});
  ~ProgramRun();  // kills the child if it still runs
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // To the program and its reader together, as Ctrl+C in a shell does.
  void SignalGroup(int signal) const;

  // Waits until standard output holds `text` `count` times; false on timeout
  // or when the output ended first.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                     int count = 1);
  // Waits until the standard output the test reads has ended (with a
  // reader: once the reader has); false on timeout.
  bool WaitForOutputEnd(std::chrono::milliseconds timeout);
  // Waits for the end; none on timeout.
  std::optional<Ending> Wait(std::chrono::milliseconds timeout);
  // The end, within a generous bound; the child is killed past it.
  Ending Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string Stdout();
  std::string Stderr();
  std::vector<OutputChunk> Chunks();
  // When the child's end was seen.
  std::chrono::steady_clock::time_point ended_at() const { return ended_at_; }

 private:
  static std::size_t Occurrences(std::string_view text, std::string_view of);
  void Drain(int stdout_fd, int stderr_fd, int echo_fd);

  pid_t pid_ = -1;
  pid_t reader_pid_ = -1;
  std::optional<Ending> ending_;
  std::chrono::steady_clock::time_point ended_at_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OutputChunk> chunks_;  // guarded by mutex_
  std::string stdout_;               // guarded by mutex_
  std::string stderr_;               // guarded by mutex_
  bool output_closed_ = false;       // guarded by mutex_
  bool stdout_closed_ = false;       // guarded by mutex_
  std::thread drainer_;
};

}  // namespace virtual_scale

#endif  // SCALE_READER_TESTS_PROGRAM_RUN_H_
