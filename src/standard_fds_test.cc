#include "standard_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace scale_reader {
namespace {

// What became of descriptors 0, 1 and 2 in a child that closed those in
// `closed` (bit N: descriptor N) and had a pipe on the others: one letter
// each, n for /dev/null open for reading and writing, k for the pipe kept,
// ? for anything else; then + when no other descriptor was opened.
std::string AfterwardsWithClosed(unsigned closed) {
  int report[2];
  int kept[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe(kept) != 0) return "no pipe";
  struct stat null_stat = {};
  struct stat kept_stat = {};
  ::stat("/dev/null", &null_stat);
  ::fstat(kept[0], &kept_stat);
  const pid_t child = ::fork();
  if (child == 0) {
    // System calls only, as after a fork in a process with threads.
    for (int fd = 0; fd <= 2; ++fd) {
      if ((closed >> fd & 1) != 0) {
        ::close(fd);
      } else {
        ::dup2(kept[fd == 0 ? 0 : 1], fd);
      }
    }
    // The lowest free descriptor above the three.
    const int above_before = ::fcntl(report[1], F_DUPFD, 3);
    ::close(above_before);
    OpenClosedStandardDescriptors();
    char said[4] = {'?', '?', '?', '?'};
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat now = {};
      if (::fstat(fd, &now) != 0) continue;
      if (now.st_rdev == null_stat.st_rdev && S_ISCHR(now.st_mode) &&
          (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
        said[fd] = 'n';
      } else if (now.st_ino == kept_stat.st_ino &&
                 now.st_dev == kept_stat.st_dev) {
        said[fd] = 'k';
      }
    }
    if (::fcntl(report[1], F_DUPFD, 3) == above_before) said[3] = '+';
    [[maybe_unused]] const ssize_t n = ::write(report[1], said, sizeof said);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(kept[0]);
  ::close(kept[1]);
  std::string said(8, '\0');
  const ssize_t got = ::read(report[0], said.data(), said.size());
  ::close(report[0]);
  int status = -1;
  ::waitpid(child, &status, 0);
  said.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return said;
}

TEST(StandardDescriptorsTest, ClosedOnesGetDevNullOpenOnesStay) {
  struct Case {
    unsigned closed;
    const char* afterwards;
  };
  const Case cases[] = {
      {0b000, "kkk+"}, {0b001, "nkk+"}, {0b010, "knk+"},
      {0b100, "kkn+"}, {0b101, "nkn+"}, {0b111, "nnn+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("closed: " + std::to_string(c.closed));
    EXPECT_EQ(AfterwardsWithClosed(c.closed), c.afterwards);
  }
}

}  // namespace
}  // namespace scale_reader
