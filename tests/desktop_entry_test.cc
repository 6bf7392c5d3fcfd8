// The menu entry as a desk meets it: the install tree's desktop file launched
// the way a desktop launches it (GLib's `gio launch`), in a real terminal
// emulator (xterm, and GNOME's gnome-terminal) on an X server of its own
// (Xvfb) with a window manager, against virtual scales. Keys are typed into
// the window with xdotool; what the window shows is read from xterm's log of
// everything the terminal received, or from gnome-terminal's screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.h"
#include "virtual_scale.h"

namespace virtual_scale {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Bounds that only catch a hang.
constexpr milliseconds kBound = 20s;
constexpr char kDesktopFile[] =
    "share/applications/example.c_seed_cf6b07de.scale_reader.desktop";
const std::string kPressEnter = "Press Enter to close this window.";

enum class Terminal { kXterm, kGnomeTerminal };

const char* NameOf(Terminal terminal) {
  return terminal == Terminal::kXterm ? "xterm" : "gnome-terminal";
}

void PrintTo(Terminal terminal, std::ostream* out) { *out << NameOf(terminal); }

// What a terminal's screen shows of what it received (or of its screen's
// text), line by line, without the blanks at the ends: a carriage return's
// later text is written over the line (the program pads it to cover what it
// replaces); the title is not on the screen.
std::string OnTheScreen(std::string received) {
  for (std::size_t at; (at = received.find(kWindowTitle)) != std::string::npos;)
    received.erase(at, kWindowTitle.size());
  std::string screen;
  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);) {
    line.erase(line.find_last_not_of('\r') + 1);
    const std::size_t overwritten = line.rfind('\r');
    if (overwritten != std::string::npos) line.erase(0, overwritten + 1);
    line.erase(line.find_last_not_of(' ') + 1);
    screen += line + '\n';
  }
  while (!screen.empty() && screen.back() == '\n') screen.pop_back();
  return screen;
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A null-terminated array of the strings' characters, as exec wants.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& string : strings) {
    pointers.push_back(const_cast<char*>(string.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

pid_t Spawn(const std::vector<std::string>& argv,
            const std::vector<std::string>& env, int stdout_fd = -1,
            int fd3 = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> vars = Pointers(env);
  pid_t pid = -1;
  const int error =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
    return -1;
  }
  return pid;
}

// Waits for a child's end, within `bound`; its wait status, or none.
std::optional<int> WaitFor(pid_t pid, milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  do {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

// SIGINT's bit in a /proc/PID/status signal mask line: whether it is set.
bool SigintIn(const std::string& status, const std::string& field) {
  const std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask =
      std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  return (mask & (1ULL << (SIGINT - 1))) != 0;
}

// The fields of /proc/PID/stat after the command's name: [0] is the state,
// [1] the parent, [2] the process group, [5] the terminal's foreground group.
std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat =
      ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  std::istringstream after_name(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string field; after_name >> field;) fields.push_back(field);
  return fields;
}

class DesktopEntryTest : public ::testing::TestWithParam<Terminal> {
 protected:
  void SetUp() override {
    // The terminal outlives `gio launch`, which starts it, and gnome-terminal's
    // server the D-Bus daemon: each becomes this process's child.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    if (gnome()) {
      for (const char* tool : {"/usr/bin/gnome-terminal",
                               "/usr/bin/dbus-daemon", "/usr/bin/xclip"}) {
        if (!Executable(tool)) {
          GTEST_SKIP() << tool << " is missing: gnome-terminal is not tried "
                       << "(scripts/install-deps --test installs it)";
        }
      }
    }
    char scratch[] = "/tmp/scale-reader-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    prefix_ = scratch_ / "prefix";
    ASSERT_EQ(Run({CMAKE_COMMAND, "--install", PROJECT_BINARY_DIR, "--prefix",
                   prefix_.string()}),
              0);
    // The terminal, not under umockdev's preload, which would take the
    // terminal's own ioctls on its pty: only the command GLib gives it runs
    // under it. The one terminal GLib may find is this one, whatever else is
    // installed.
    fs::create_directories(scratch_ / "bin");
    const fs::path terminal = scratch_ / "bin" / name();
    const std::string command =
        " /usr/bin/env \"LD_PRELOAD=$SCALE_READER_TEST_WINDOW_PRELOAD\" \"$@\"";
    std::ofstream(terminal)
        << "#!/bin/sh\n"
        << (gnome()
                ? "[ \"$1\" = -- ] || exit 2\nshift\n"
                  "exec /usr/bin/gnome-terminal --"
                : "[ \"$1\" = -e ] || exit 2\nshift\nexec /usr/bin/xterm -e")
        << command << "\n";
    fs::permissions(terminal, fs::perms::owner_all);
    // A font face for the text; fontconfig finds the emoji in another.
    std::ofstream(scratch_ / "resources")
        << "XTerm*faceName: DejaVu Sans Mono\n"
           "XTerm*faceSize: 13\n"
           "XTerm*geometry: 50x3\n"
           "XTerm*logging: true\n"
           "XTerm*logFile: "
        << (scratch_ / "window.log").string() << "\n";

    int display_pipe[2];
    ASSERT_EQ(pipe2(display_pipe, O_CLOEXEC), 0);
    xvfb_ = Spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen",
                   "0", "1024x600x24"},
                  BaseEnvironment(), -1, display_pipe[1]);
    close(display_pipe[1]);
    std::string display = ReadLine(display_pipe[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
    display_ = ":" + display;
    // A window manager, whose close is the one a title bar's button sends.
    ASSERT_GT(SpawnQuietly({"openbox"}, BaseEnvironment()), 0);
    const auto managed = [&] { return Run({"wmctrl", "-m"}) == 0; };
    ASSERT_TRUE(Eventually(managed)) << "no window manager";
    if (gnome()) {
      // gnome-terminal's server, started by the session bus, on this X
      // server, for all the test's cases; its settings the defaults, in
      // memory; no accessibility bus.
      int bus_pipe[2];
      ASSERT_EQ(pipe2(bus_pipe, O_CLOEXEC), 0);
      std::vector<std::string> env = BaseEnvironment();
      env.insert(env.end(), {"NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"});
      ASSERT_GT(SpawnQuietly({"dbus-daemon", "--session", "--nofork",
                              "--print-address=3"},
                             env, bus_pipe[1]),
                0);
      close(bus_pipe[1]);
      bus_ = ReadLine(bus_pipe[0]);
      ASSERT_FALSE(bus_.empty()) << "the D-Bus daemon gave no address";
      // A window of another command keeps the server through the cases: it
      // would go with its last window, and might take a launch as it goes.
      env = BaseEnvironment();
      env.emplace_back("NO_AT_BRIDGE=1");
      const pid_t client = Spawn(
          {"/usr/bin/gnome-terminal", "--", "/bin/sleep", "infinity"}, env);
      ASSERT_GT(client, 0);
      WaitFor(client, kBound);
      std::string pid;
      ASSERT_TRUE(Eventually([&] {
        const std::vector<std::string> windows = Windows();
        const std::vector<std::string> nodes = WindowNodes();
        if (windows.size() != 1 || nodes.size() != 1 ||
            Run({"xdotool", "getwindowpid", windows[0]}, &pid) != 0) {
          return false;
        }
        const std::vector<pid_t> commands = ChildrenOf(std::stoi(pid));
        if (commands.size() != 1) return false;
        keeper_window_ = windows[0];
        keeper_node_ = nodes[0];
        keeper_command_ = commands[0];
        return true;
      })) << "gnome-terminal opened no window";
    }
  }

  // Ends every process the test started, its terminals' and their children
  // left to it too; the X server last, as it cleans up after itself.
  void TearDown() override {
    const auto until = std::chrono::steady_clock::now() + kBound;
    for (std::vector<pid_t> left; !(left = Children()).empty() &&
                                  std::chrono::steady_clock::now() < until;) {
      for (const pid_t child : left) kill(child, SIGKILL);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(10ms);
    }
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      WaitFor(xvfb_, kBound);
    }
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // This process's children but the X server.
  std::vector<pid_t> Children() const {
    std::vector<pid_t> children = ChildrenOf(getpid());
    std::erase(children, xvfb_);
    return children;
  }

  static bool gnome() { return GetParam() == Terminal::kGnomeTerminal; }
  static std::string name() { return NameOf(GetParam()); }

  // Spawns with standard output to /dev/null.
  static pid_t SpawnQuietly(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, int fd3 = -1) {
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = Spawn(argv, env, quiet, fd3);
    close(quiet);
    return pid;
  }

  static std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    close(fd);
    return line;
  }

  // Whether `holds` comes to hold within the bound.
  template <typename Holds>
  static bool Eventually(Holds holds) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!holds()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::vector<std::string> BaseEnvironment() const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + scratch_.string(), "LANG=C.UTF-8",
                                    "DISPLAY=" + display_};
    if (!bus_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    return env;
  }

  // Runs a command to its end, within a bound; its exit status.
  int Run(std::vector<std::string> argv, std::string* output = nullptr) const {
    argv.insert(argv.begin(), {"timeout", "20"});
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = Spawn(argv, BaseEnvironment(), out[1]);
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, got);
    close(out[0]);
    if (output != nullptr) *output = text;
    if (pid < 0) return -1;
    const std::optional<int> status = WaitFor(pid, kBound);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // The terminal's windows on the screen.
  std::vector<std::string> Windows() const {
    std::string found;
    // gnome-terminal's instance name is its application's id on Debian 13.
    Run({"xdotool", "search", "--onlyvisible",
         gnome() ? "--class" : "--classname",
         gnome() ? "^gnome-terminal" : "^xterm$"},
        &found);
    std::vector<std::string> windows;
    std::istringstream lines(found);
    for (std::string line; std::getline(lines, line);) {
      if (line != keeper_window_) windows.push_back(line);
    }
    return windows;
  }

  // The names of the windows gnome-terminal exports, with their actions, on
  // the session bus (but the keeper's).
  std::vector<std::string> WindowNodes() const {
    std::string found;
    Run({"gdbus", "introspect", "--session", "--dest", "org.gnome.Terminal",
         "--object-path", "/org/gnome/Terminal/window"},
        &found);
    std::vector<std::string> nodes;
    std::istringstream lines(found);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("node ");
      if (at == std::string::npos || line.compare(at + 5, 1, "/") == 0)
        continue;
      const std::string node =
          line.substr(at + 5, line.find(' ', at + 5) - at - 5);
      if (node != keeper_node_) nodes.push_back(node);
    }
    return nodes;
  }

  // Launches the menu entry with the testbed's scales, and finds its window,
  // its terminal and the command the terminal runs.
  void Launch(const Testbed& testbed, std::vector<std::string> env = {}) {
    window_.clear();
    command_ = -1;
    fs::remove(scratch_ / "window.log");  // xterm appends
    env.push_back("PATH=" + (scratch_ / "bin").string());
    env.push_back("NO_AT_BRIDGE=1");
    for (const std::string& var : BaseEnvironment()) {
      if (var.rfind("PATH=", 0) != 0) env.push_back(var);
    }
    env.push_back("XENVIRONMENT=" + (scratch_ / "resources").string());
    for (const std::string& var : testbed.Environment()) {
      env.push_back(var.rfind("LD_PRELOAD=", 0) == 0
                        ? "SCALE_READER_TEST_WINDOW_PRELOAD=" + var.substr(11)
                        : var);
    }
    const pid_t gio =
        Spawn({"gio", "launch", (prefix_ / kDesktopFile).string()}, env);
    ASSERT_GT(gio, 0);
    const std::optional<int> status = WaitFor(gio, kBound);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The window, once the terminal has said whose it is, and its command.
    std::string pid;
    ASSERT_TRUE(Eventually([&] {
      const std::vector<std::string> windows = Windows();
      if (windows.size() != 1) return false;
      window_ = windows[0];
      return Run({"xdotool", "getwindowpid", window_}, &pid) == 0;
    })) << "no window appeared";
    terminal_ = std::stoi(pid);
    ASSERT_TRUE(Eventually([&] {
      for (const pid_t child : ChildrenOf(terminal_)) {
        if (child != keeper_command_) command_ = child;
      }
      return command_ > 0;
    })) << "the terminal runs no command";
    if (gnome()) {
      // The window's actions; the windows of earlier launches have gone.
      ASSERT_TRUE(Eventually([&] {
        const std::vector<std::string> nodes = WindowNodes();
        if (nodes.size() != 1) return false;
        actions_ = "/org/gnome/Terminal/window/" + nodes[0];
        return true;
      })) << "gnome-terminal exports no window";
    }
  }

  // A process's children, whichever of its threads started them.
  static std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(
             fs::path("/proc") / std::to_string(parent) / "task", error)) {
      std::istringstream found(ReadFile(task.path() / "children"));
      for (pid_t child; found >> child;) children.push_back(child);
    }
    return children;
  }

  // What the window shows: all xterm received; gnome-terminal's screen.
  std::string Shown() const {
    if (!gnome()) return ReadFile(scratch_ / "window.log");
    std::string shown;
    if (Run({"gdbus", "call", "--session", "--dest", "org.gnome.Terminal",
             "--object-path", actions_, "--method", "org.gtk.Actions.Activate",
             "select-all", "[]", "{}"}) != 0 ||
        Run({"xclip", "-o", "-selection", "primary"}, &shown) != 0) {
      return "";
    }
    return OnTheScreen(shown);
  }

  // Whether the window shows exactly what a terminal shows of `received`:
  // in xterm byte for byte, after the title.
  bool Shows(const std::string& received) const {
    return gnome() ? Shown() == OnTheScreen(received)
                   : Shown() == kWindowTitle + received;
  }

  // Waits until the window shows `received` (at least).
  bool WaitForShown(const std::string& received) const {
    const std::string text = gnome() ? OnTheScreen(received) : received;
    return Eventually([&] { return Shown().find(text) != std::string::npos; });
  }

  // Types keys into the window, as a desk does.
  void Type(const std::string& keys) {
    ASSERT_EQ(Run({"xdotool", "windowfocus", "--sync", window_, "key", keys}),
              0);
  }

  // Closes the window as its title bar's button does.
  void Close() { ASSERT_EQ(Run({"wmctrl", "-i", "-c", window_}), 0); }

  bool WindowStillOpen() const {
    const std::vector<std::string> windows = Windows();
    return std::find(windows.begin(), windows.end(), window_) != windows.end();
  }

  // Whether the window closes, its command ended (and xterm itself gone).
  // gnome-terminal's server may go with its last window and leave the
  // command's end to this process.
  bool WindowCloses() {
    if (!gnome()) {
      const bool closed = WaitFor(terminal_, kBound).has_value();
      if (closed) terminal_ = -1;
      return closed;
    }
    return Eventually([&] {
      waitpid(command_, nullptr, WNOHANG);
      return !WindowStillOpen() &&
             !fs::exists(fs::path("/proc") / std::to_string(command_));
    });
  }

  // The program running in the window, found by its path.
  pid_t ProgramPid() const {
    const fs::path program = prefix_ / "bin/scale-reader";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) == program) {
        return std::stoi(entry.path().filename().string());
      }
    }
    return -1;
  }

  // Whether the process has gone, reaped, within `bound`.
  static bool GoneWithin(pid_t pid, milliseconds bound) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (fs::exists(proc)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Launches the entry with a scale slow to enumerate and ends the window
  // (by Ctrl+C, or closed) before the connected line: the program must end
  // at once, by Ctrl+C's default effect, and xterm show `shown`.
  void EndBeforeTheConnectedLine(bool close, const std::string& shown) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      Testbed testbed;
      // Slow to enumerate, so that the program is found before it connects.
      VirtualScale& scale = testbed.AddScale({.string_delay = 1500ms});
      ASSERT_NO_FATAL_FAILURE(Launch(testbed));
      pid_t program = -1;
      const auto until = std::chrono::steady_clock::now() + kBound;
      while ((program = ProgramPid()) < 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_GT(program, 0);
      const std::string status =
          ReadFile(fs::path("/proc") / std::to_string(program) / "status");
      // Tried again where a slow start had already opened the scale (and so
      // may have armed the watcher).
      if (scale.Log().claims > 0) {
        Type("ctrl+c");
        WindowCloses();
        continue;
      }
      EXPECT_FALSE(SigintIn(status, "SigIgn")) << status;
      EXPECT_FALSE(SigintIn(status, "SigCgt")) << status;
      if (close) {
        Close();
      } else {
        Type("ctrl+c");
      }
      EXPECT_TRUE(WindowCloses());
      EXPECT_TRUE(GoneWithin(program, kBound));
      if (scale.Log().claims > 0) continue;
      if (!gnome()) {
        EXPECT_TRUE(Shows(shown)) << Shown();
      }
      return;
    }
    FAIL() << "the program opened the scale before the end each time";
  }

  fs::path scratch_;
  fs::path prefix_;
  std::string display_;
  std::string bus_;
  std::string window_;
  std::string actions_;
  std::string keeper_window_;
  std::string keeper_node_;
  pid_t keeper_command_ = -1;
  pid_t xvfb_ = -1;
  pid_t terminal_ = -1;
  pid_t command_ = -1;
};

TEST_P(DesktopEntryTest, ShowsTheWeightAndCtrlCEndsInOrderAndCloses) {
  // The program's exit held back: a launcher that died of the Ctrl+C would
  // have the window closed, and the program sent SIGHUP, meanwhile.
  ASSERT_EQ(
      setenv("SCALE_READER_TEST_EXTRA_PRELOAD", SCALE_READER_HOLD_BACK, 1), 0);
  Testbed testbed;
  VirtualScale& scale = testbed.AddScale();
  scale.Send(ScaleReport(1268));
  ASSERT_NO_FATAL_FAILURE(
      Launch(testbed, {"SCALE_READER_TEST_HOLD_EXIT_MS=800"}));
  unsetenv("SCALE_READER_TEST_EXTRA_PRELOAD");
  const std::string weight =
      AsTheTerminalGetsIt(kConnected + WeightLine("120.7"));
  ASSERT_TRUE(WaitForShown(weight)) << Shown();
  // The title, then the program's output as it is.
  EXPECT_TRUE(Shows(weight)) << Shown();
  // The window goes by the menu entry's name.
  std::string title;
  ASSERT_EQ(Run({"xdotool", "getwindowname", window_}, &title), 0);
  EXPECT_EQ(title, "Scale reader\n");
  const pid_t program = ProgramPid();
  ASSERT_GT(program, 0);

  // The screenshot the README shows (xterm's); its colours say the emoji
  // were drawn (the text is dark on light).
  const fs::path screenshot =
      fs::path(PROJECT_BINARY_DIR) /
      (gnome() ? "scale-reader-gnome-terminal.png" : "scale-reader-window.png");
  ASSERT_EQ(Run({"import", "-window", window_, screenshot.string()}), 0);
  std::string pixels;
  ASSERT_EQ(
      Run({"convert", screenshot.string(), "-depth", "8", "rgb:-"}, &pixels),
      0);
  int coloured = 0;
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
    const auto r = static_cast<unsigned char>(pixels[i]);
    const auto g = static_cast<unsigned char>(pixels[i + 1]);
    const auto b = static_cast<unsigned char>(pixels[i + 2]);
    if (std::max({r, g, b}) - std::min({r, g, b}) > 100) ++coloured;
  }
  EXPECT_GT(coloured, 100) << "no colour emoji in " << screenshot;

  Type("ctrl+c");
  EXPECT_TRUE(WindowCloses());
  // Ended and reaped by the launcher before the window closed (were it left
  // to the terminal or this process, it would be a zombie now).
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(program)));
  EXPECT_EQ(scale.Log().claims, 1);
  EXPECT_EQ(scale.Log().releases, 1);
  if (gnome()) return;  // its screen has gone with the window
  // The terminal's echo of the Ctrl+C, before the farewell on the line as a
  // rule: but the farewell need not wait for it.
  std::string shown = Shown();
  const std::size_t echo = shown.find("^C");
  ASSERT_NE(echo, std::string::npos) << shown;
  shown.erase(echo, 2);
  EXPECT_EQ(shown, kWindowTitle + weight + AsTheTerminalGetsIt(kFarewell));
}

// However the window goes, the program gets the Ctrl+C path: the scale
// released, and the program ended and reaped by the launcher within a few
// seconds. The exit is held back, as a launcher that did not wait for it
// would then have gone first, leaving it to the terminal.
TEST_P(DesktopEntryTest, ClosingTheWindowReleasesTheScaleAsCtrlCDoes) {
  enum class How {
    kWindowClosed,
    kHangUpToTheGroup,
    kHangUpToTheCommand,
    kConnectionLost
  };
  struct Case {
    const char* name;
    How how;
  };
  // The terminal's X connection last: gnome-terminal's server goes with it.
  for (const Case& c :
       {Case{"the window closed", How::kWindowClosed},
        Case{"SIGHUP to the window's process group", How::kHangUpToTheGroup},
        Case{"SIGHUP to the command alone", How::kHangUpToTheCommand},
        Case{"the terminal's X connection lost", How::kConnectionLost}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        setenv("SCALE_READER_TEST_EXTRA_PRELOAD", SCALE_READER_HOLD_BACK, 1),
        0);
    Testbed testbed;
    VirtualScale& scale = testbed.AddScale();
    scale.Send(ScaleReport(1268));
    ASSERT_NO_FATAL_FAILURE(
        Launch(testbed, {"SCALE_READER_TEST_HOLD_EXIT_MS=400"}));
    unsetenv("SCALE_READER_TEST_EXTRA_PRELOAD");
    const std::string shown =
        AsTheTerminalGetsIt(kConnected + WeightLine("120.7"));
    ASSERT_TRUE(WaitForShown(shown)) << Shown();
    const pid_t program = ProgramPid();
    ASSERT_GT(program, 0);
    // The command that the terminal runs: the launcher, the program's parent.
    ASSERT_EQ(std::stoi(StatFields(program).at(1)), command_);
    const pid_t foreground = std::stoi(StatFields(command_).at(5));
    switch (c.how) {
      case How::kWindowClosed:
        Close();
        break;
      case How::kHangUpToTheGroup:
        ASSERT_EQ(kill(-foreground, SIGHUP), 0);
        break;
      case How::kHangUpToTheCommand:
        ASSERT_EQ(kill(command_, SIGHUP), 0);
        break;
      case How::kConnectionLost:
        ASSERT_EQ(Run({"xdotool", "windowkill", window_}), 0);
        break;
    }
    const bool gone = GoneWithin(program, 5s);
    EXPECT_TRUE(gone);
    // Not left to trouble the next case: killed, and reaped if it is ours.
    if (!gone && kill(program, SIGKILL) == 0) WaitFor(program, kBound);
    EXPECT_EQ(scale.Log().releases, 1);
    EXPECT_TRUE(WindowCloses());
    EXPECT_EQ(scale.Log().claims, 1);
    if (gnome()) continue;  // its screen has gone with the window
    // The farewell where the terminal was still there to take it; no job
    // notice, nor anything else, from the launcher.
    std::string after = Shown();
    ASSERT_EQ(after.substr(0, kWindowTitle.size() + shown.size()),
              kWindowTitle + shown)
        << after;
    after.erase(0, kWindowTitle.size() + shown.size());
    if (!after.empty()) {
      EXPECT_EQ(after, AsTheTerminalGetsIt(kFarewell));
    }
  }
}

TEST_P(DesktopEntryTest, AFailureStaysShownUntilEnter) {
  struct Case {
    const char* name;
    bool scale;
    int claim_errno;
    std::string shown;
  };
  for (const Case& c : {Case{"no scale", false, 0, kNotFound},
                        Case{"scale refused", true, EBUSY, kOpenFailed}}) {
    SCOPED_TRACE(c.name);
    Testbed testbed;
    if (c.scale) testbed.AddScale({.claim_errno = c.claim_errno});
    ASSERT_NO_FATAL_FAILURE(Launch(testbed));
    const std::string shown = AsTheTerminalGetsIt(c.shown) + kPressEnter;
    ASSERT_TRUE(WaitForShown(shown)) << Shown();
    EXPECT_TRUE(Shows(shown)) << Shown();
    // The program has ended; the window waits.
    EXPECT_EQ(ProgramPid(), -1);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(WindowStillOpen());
    Type("Return");
    EXPECT_TRUE(WindowCloses());
    if (!gnome()) {
      EXPECT_TRUE(Shows(shown + "\r\n")) << Shown();
    }
  }
}

// Before the connected line Ctrl+C keeps its default effect on the program,
// which the launcher beside it does not change: it ends it silently, with the
// scale not yet opened, and the window closes. Closing the window does the
// same.
TEST_P(DesktopEntryTest, CtrlCBeforeTheConnectedLineEndsTheProgramAtOnce) {
  struct Case {
    const char* name;
    bool close;
    std::string shown;
  };
  for (const Case& c :
       {Case{"Ctrl+C", false, "^C"}, Case{"the window closed", true, ""}}) {
    SCOPED_TRACE(c.name);
    EndBeforeTheConnectedLine(c.close, c.shown);
  }
}

INSTANTIATE_TEST_SUITE_P(, DesktopEntryTest,
                         ::testing::Values(Terminal::kXterm,
                                           Terminal::kGnomeTerminal),
                         [](const ::testing::TestParamInfo<Terminal>& info) {
                           std::string name = NameOf(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace virtual_scale
