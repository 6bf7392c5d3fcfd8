// The menu entry's launcher (packaging/scale-reader-window.in) with a stub in
// place of scale-reader: its statuses and lines, in a terminal of its own (a
// pty, as a terminal window gives it) and without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.h"
#ifdef SCALE_READER_BINARY
#include "program_run.h"
#include "virtual_scale.h"
#endif

namespace {

using virtual_scale::AsTheTerminalGetsIt;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bound that only catches a hang.
constexpr auto kBound = 20s;
const std::string kPressEnter = "Press Enter to close this window.";
// Arguments a shell could easily mangle.
const std::vector<std::string> kArguments = {"",   " two  words ", "*", "-n",
                                             "$0", "'\"\\",        "--"};

// Says its arguments, one a line, then ends as STUB_END says: "exit N";
// "sigint" (by the signal, as scale-reader before its connected line); or
// "sleep" (by whatever signal comes). Its pid goes into a file beside it
// first.
constexpr char kStub[] =
    "#!/bin/sh\n"
    "echo $$ >\"$0.pid\"\n"
    "for argument; do printf '<%s>\\n' \"$argument\"; done\n"
    "case $STUB_END in\n"
    "  exit*) exit \"${STUB_END#exit }\" ;;\n"
    "  sigint) kill -s INT $$; sleep 5; exit 99 ;;\n"
    "  sleep) ulimit -c 0; exec sleep 60 ;;\n"
    "esac\n"
    "exit 98\n";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class WindowLauncherTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char scratch[] = "/tmp/scale-reader-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    const fs::path stub = scratch_ / "scale-reader";
    std::ofstream(stub) << kStub;
    fs::permissions(stub, fs::perms::owner_all);
    WriteLauncher(stub);
  }

  // The launcher, for this program.
  void WriteLauncher(const fs::path& program) {
    std::string launcher = ReadFile(SCALE_READER_WINDOW_IN);
    const std::string placeholder = "@SCALE_READER_PROGRAM@";
    const std::size_t at = launcher.find(placeholder);
    ASSERT_NE(at, std::string::npos);
    launcher.replace(at, placeholder.size(), program.string());
    launcher_ = scratch_ / "scale-reader-window";
    std::ofstream(launcher_) << launcher;
    fs::permissions(launcher_, fs::perms::owner_all);
  }

  void TearDown() override {
    if (pid_ > 0) {
      // The program, in a process group of its own, first.
      std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" +
                             std::to_string(pid_) + "/children");
      for (pid_t child = 0; children >> child;) kill(child, SIGKILL);
      if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    }
    // A stub that outlived the launcher.
    if (const pid_t stub = StubPid(); stub > 0) kill(stub, SIGKILL);
    if (input_ >= 0) close(input_);
    if (output_ >= 0 && output_ != input_) close(output_);
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // Starts the launcher with kArguments, as /bin/sh runs it: in a terminal,
  // whose session it leads as a terminal window's command does (`stty
  // tostop` set there where asked); or in a session without one, its input
  // and output pipes. In `env` where given, else in the stub's alone.
  void Start(const std::string& end, bool tostop = false,
             std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"/bin/sh", launcher_.string()};
    argv.insert(argv.end(), kArguments.begin(), kArguments.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (env.empty()) env = {"PATH=/usr/bin:/bin", "STUB_END=" + end};
    std::vector<char*> variables;
    for (std::string& variable : env) variables.push_back(variable.data());
    variables.push_back(nullptr);
    if (GetParam()) {
      int master = -1;
      pid_ = forkpty(&master, nullptr, nullptr, nullptr);
      ASSERT_GE(pid_, 0) << std::strerror(errno);
      if (pid_ == 0) {
        termios settings{};
        if (tostop && tcgetattr(STDIN_FILENO, &settings) == 0) {
          settings.c_lflag |= TOSTOP;
          tcsetattr(STDIN_FILENO, TCSANOW, &settings);
        }
        execve(args[0], args.data(), variables.data());
        _exit(127);
      }
      input_ = output_ = master;
      return;
    }
    int in[2];
    int out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setsid();
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execve(args[0], args.data(), variables.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }

  // Reads what the launcher writes until `until` holds of it, or its end.
  template <typename Until>
  void ReadUntil(Until until) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!until(output()) && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{output_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) return;  // the end (a pty's is EIO)
      output_text_.append(buffer, got);
    }
  }

  // Reads to the end; the launcher's wait status, or none within the bound.
  std::optional<int> End() {
    ReadUntil([](const std::string&) { return false; });
    return Ended();
  }

  const std::string& output() const { return output_text_; }

  // What the stub says: its arguments, as the terminal, if any, shows them.
  std::string Said() const {
    std::string said;
    for (const std::string& argument : kArguments)
      said += "<" + argument + ">\n";
    return GetParam() ? virtual_scale::kWindowTitle + AsTheTerminalGetsIt(said)
                      : said;
  }

  // The launcher's wait status once it has ended, within the bound.
  std::optional<int> Ended() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // The stub's pid, once it has started; else 0.
  pid_t StubPid() const {
    std::ifstream file(scratch_ / "scale-reader.pid");
    pid_t pid = 0;
    return (file >> pid) ? pid : 0;
  }

  // Whether the stub still runs, or is a zombie nobody waited for.
  bool StubRuns() const {
    const pid_t stub = StubPid();
    return stub > 0 && kill(stub, 0) == 0;
  }

  fs::path scratch_;
  fs::path launcher_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string output_text_;
};

// After 0, and after the signal that ends the program, the window closes at
// once with the program's status; the arguments reach it unchanged, and the
// launcher adds no line (no job notice, no complaint of a missing terminal).
TEST_P(WindowLauncherTest, EndsWithTheProgramsStatusAndNothingOfItsOwn) {
  struct Case {
    const char* end;
    int exit_status;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"sigint", 128 + SIGINT}}) {
    SCOPED_TRACE(c.end);
    output_text_.clear();
    Start(c.end);
    const std::optional<int> status = End();
    ASSERT_TRUE(status.has_value()) << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_status)
        << "wait status " << *status;
    EXPECT_EQ(output(), Said());
    close(input_);
    if (output_ != input_) close(output_);
    input_ = output_ = -1;
  }
}

// After status 1 the launcher says so and waits for Enter, then ends with 1.
TEST_P(WindowLauncherTest, AfterStatusOneWaitsForEnter) {
  Start("exit 1");
  const std::string shown = Said() + kPressEnter;
  ReadUntil(
      [&](const std::string& text) { return text.size() >= shown.size(); });
  ASSERT_EQ(output(), shown);
  std::this_thread::sleep_for(150ms);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "ended without Enter";
  ASSERT_EQ(write(input_, "\n", 1), 1);
  const std::optional<int> end = End();
  ASSERT_TRUE(end.has_value()) << output();
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 1)
      << "wait status " << *end;
  // The terminal echoes the Enter.
  EXPECT_EQ(output(), shown + (GetParam() ? "\r\n" : ""));
}

// In a terminal the program runs outside the terminal's foreground group:
// SIGTERM or SIGQUIT to the launcher (a task manager, kill) must end it too,
// by the same signal, and the launcher with its status, nothing left over.
// Without a terminal it runs as from a prompt: these are a terminal's alone.
class WindowLauncherInATerminalTest : public WindowLauncherTest {};

TEST_P(WindowLauncherInATerminalTest, PassesOnTermAndQuit) {
  for (const int signal : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    output_text_.clear();
    fs::remove(scratch_ / "scale-reader.pid");
    Start("sleep");
    ReadUntil([&](const std::string& text) { return text == Said(); });
    ASSERT_EQ(output(), Said());
    kill(pid_, signal);
    const std::optional<int> status = End();
    ASSERT_TRUE(status.has_value()) << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + signal)
        << "wait status " << *status;
    EXPECT_FALSE(StubRuns()) << "the program outlived the launcher";
    if (StubRuns()) kill(StubPid(), SIGKILL);
    close(input_);
    input_ = output_ = -1;
  }
}

#ifdef SCALE_READER_BINARY
// Started by hand from a terminal set to `stty tostop`, where a write from
// outside the foreground group stops the writer: the program itself, against
// a virtual scale, shows a weight all the same, and Ctrl+C and the window's
// close (a hang-up) end it in order, the scale released.
TEST_P(WindowLauncherInATerminalTest,
       WithTheProgramTostopShowsAWeightAndReleasesTheScale) {
#ifdef __SANITIZE_THREAD__
  // It would report glib's hand-over of the scale to umockdev's thread,
  // which it cannot see (tests/tsan.supp); the program is not its to watch.
  GTEST_SKIP() << "the virtual scale's testbed under ThreadSanitizer";
#endif
  WriteLauncher(SCALE_READER_BINARY);
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hang-up" : "Ctrl+C");
    output_text_.clear();
    virtual_scale::Testbed testbed;
    virtual_scale::VirtualScale& scale = testbed.AddScale();
    Start("", /*tostop=*/true,
          virtual_scale::MergedEnvironment(testbed.Environment()));
    const std::string connected =
        virtual_scale::kWindowTitle +
        AsTheTerminalGetsIt(virtual_scale::kConnected);
    ReadUntil([&](const std::string& text) {
      return text.find(connected) != std::string::npos;
    });
    ASSERT_EQ(output(), connected);
    scale.Send(virtual_scale::ScaleReport(100));
    const std::string weight =
        connected + AsTheTerminalGetsIt(virtual_scale::WeightLine("9.5"));
    ReadUntil([&](const std::string& text) { return text == weight; });
    ASSERT_EQ(output(), weight);
    std::optional<int> status;
    if (hang_up) {
      close(input_);
      input_ = output_ = -1;
      status = Ended();
    } else {
      ASSERT_EQ(write(input_, "\x03", 1), 1);
      status = End();
      EXPECT_EQ(output(),
                weight + "^C" + AsTheTerminalGetsIt(virtual_scale::kFarewell));
      close(input_);
      input_ = output_ = -1;
    }
    ASSERT_TRUE(status.has_value()) << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << *status;
    EXPECT_EQ(scale.Log().releases, 1);
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(, WindowLauncherTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "InATerminal"
                                             : "WithoutATerminal";
                         });
INSTANTIATE_TEST_SUITE_P(, WindowLauncherInATerminalTest,
                         ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) {
                           return "InATerminal";
                         });

}  // namespace
