#include <gmock/gmock.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/polkit/polkit_authority.h"

namespace vlt::platform {
namespace {

// A child that renames itself to `name` (what /proc/<pid>/stat shows in
// parentheses) and then waits to be killed; the pipe says when it has.
struct RenamedChild {
  pid_t pid = -1;
  explicit RenamedChild(const char* name) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, name);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    char byte;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~RenamedChild() { reap(); }
  void reap() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

TEST(ProcessSubjectTest, StartTimeIsReadPastAnyNameTheProcessGivesItself) {
  const auto ours = processStartTime(::getpid());
  ASSERT_TRUE(ours);
  for (const char* name : {"plain", "a) b (c", ") 1 2 3", "x y z w"}) {
    SCOPED_TRACE(name);
    RenamedChild child(name);
    ASSERT_GT(child.pid, 0);
    const auto subject = polkitSubjectOf(child.pid);
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->pid, child.pid);
    EXPECT_EQ(subject->uid, ::getuid());
    // A child starts no earlier than its parent, and far less than a day
    // of clock ticks after it within one test run.
    EXPECT_GE(subject->startTime, *ours);
    EXPECT_LT(subject->startTime - *ours, 86400u * static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
    EXPECT_EQ(processStartTime(child.pid), subject->startTime);
  }
}

TEST(ProcessSubjectTest, AProcessThatIsGoneHasNoSubject) {
  RenamedChild child("gone");
  const pid_t pid = child.pid;
  child.reap();
  EXPECT_FALSE(processStartTime(pid));
  EXPECT_FALSE(polkitSubjectOf(pid));
  EXPECT_FALSE(polkitSubjectOf(-1));
}

}  // namespace
}  // namespace vlt::platform

namespace vlt::platform {
namespace {

// Without a system bus polkit cannot be asked; the answer says so rather
// than "no", so that a caller can tell a refusal from an outage.
TEST(SystemBusPolkitAuthorityTest, NoSystemBusIsUnreachableNotARefusal) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string previous = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/veltrona-test/bus", 1);
  SystemBusPolkitAuthority authority;
  const auto subject = polkitSubjectOf(::getpid());
  ASSERT_TRUE(subject);
  const PolkitAnswer answer =
      authority.check("com.veltrona.mac.helper.use", *subject, false, std::chrono::seconds(1));
  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  EXPECT_EQ(answer.kind, PolkitAnswer::Kind::unreachable);
  EXPECT_THAT(answer.detail, ::testing::HasSubstr("system bus"));
}

}  // namespace
}  // namespace vlt::platform
