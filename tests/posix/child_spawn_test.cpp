#include "platform/posix/child_spawn.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vlt::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Ran {
  int status = -1;
  std::string out;  // what it wrote on descriptor 1
};

// Runs `script` with /bin/sh, its standard output a pipe read to the end;
// `prepare` adds to the request.
Ran run(const std::string& script, const std::function<void(SpawnRequest&)>& prepare = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  SpawnRequest request{"/bin/sh", {"-c", script}};
  request.descriptors = {ChildDescriptor::from(1, out[1])};
  if (prepare) prepare(request);
  const Spawned spawned = spawnChild(request);
  ::close(out[1]);
  Ran ran;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ran.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  EXPECT_TRUE(spawned.started()) << std::strerror(spawned.error);
  if (spawned.started()) ::waitpid(spawned.pid, &ran.status, 0);
  return ran;
}

// Field `field` (1-based) of /proc/<pid>/stat after the command's name.
std::string statField(const std::string& stat, int field) {
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string value;
  for (int i = 3; i <= field; ++i) rest >> value;
  return value;
}

// A signal set of /proc/<pid>/status ("SigBlk", "SigIgn").
uint64_t signalMask(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":\t");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
}

TEST(ChildSpawnTest, TheChildGetsThePreparedEnvironment) {
  ::setenv("VLT_SPAWN_KEPT", "ours", 1);
  ::setenv("VLT_SPAWN_GONE", "ours", 1);
  ::setenv("VLT_SPAWN_CHANGED", "before", 1);
  const Ran inherited = run("echo \"$VLT_SPAWN_KEPT|${VLT_SPAWN_GONE-unset}|$VLT_SPAWN_CHANGED|$VLT_SPAWN_NEW\"",
                            [](SpawnRequest& request) {
                              request.environment.unset("VLT_SPAWN_GONE")
                                  .set("VLT_SPAWN_CHANGED", "after")
                                  .set("VLT_SPAWN_NEW", "a=b c");
                            });
  EXPECT_EQ(inherited.out, "ours|unset|after|a=b c\n");
  // Nothing set in this process changed for the spawn.
  EXPECT_STREQ(std::getenv("VLT_SPAWN_CHANGED"), "before");

  const Ran bare = run("env", [](SpawnRequest& request) {
    request.environment = ChildEnvironment::empty().set("ONLY", "this");
  });
  EXPECT_EQ(bare.out.find("VLT_SPAWN_KEPT"), std::string::npos);
  EXPECT_THAT(bare.out, HasSubstr("ONLY=this\n"));
  for (const char* name : {"VLT_SPAWN_KEPT", "VLT_SPAWN_GONE", "VLT_SPAWN_CHANGED"}) ::unsetenv(name);
}

// Named descriptors reach the child (even one of ours that is close-on-exec,
// or handed onto its own number); every other one of ours does not.
TEST(ChildSpawnTest, TheChildGetsItsDescriptorsAndNoOthers) {
  char path[] = "/tmp/vlt-spawn-XXXXXX";
  const int file = ::mkstemp(path);  // not close-on-exec: it would leak by default
  ASSERT_GE(file, 0);
  const int opened = ::open("/dev/null", O_RDONLY);  // not close-on-exec either
  const int onItsOwnNumber = ::dup3(opened, 7, O_CLOEXEC);
  ASSERT_EQ(onItsOwnNumber, 7);
  const std::string log = std::string(path) + ".log";
  const Ran ran = run("echo to-5 >&5; echo to-2 >&2; ls /proc/self/fd",
                      [&](SpawnRequest& request) {
                        request.descriptors.push_back(ChildDescriptor::file(0, "/dev/null", O_RDONLY));
                        request.descriptors.push_back(ChildDescriptor::file(5, log, O_WRONLY | O_CREAT));
                        request.descriptors.push_back(ChildDescriptor::copy(2, 5));
                        request.descriptors.push_back(ChildDescriptor::from(7, onItsOwnNumber));
                      });
  EXPECT_EQ(ran.status, 0);
  // 0 opened, 1 the pipe, 2 and 5 the log, 7 handed; 3 is the listing's
  // own directory.
  EXPECT_EQ(ran.out, "0\n1\n2\n3\n5\n7\n");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "to-5\nto-2\n");
  ::close(file);
  ::close(opened);
  ::close(onItsOwnNumber);
  ::unlink(path);
  ::unlink(log.c_str());
}

TEST(ChildSpawnTest, ANewSessionAndDefaultSignalsWhenAsked) {
  // The masks are read by the shell's own process after exec: a child of the
  // shell would catch it while it blocks everything around its wait.
  const std::string script = "cat /proc/$$/stat; exec grep -E '^Sig(Blk|Ign)' /proc/self/status";
  // What the caller ignores and blocks is not what the child starts with.
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

  const Ran plain = run(script);
  const Ran detached = run(script, [](SpawnRequest& request) {
    request.newSession = true;
    request.defaultSignals = true;
    request.directory = "/";
  });
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  const std::string sessionOfPlain = statField(plain.out, 6);
  EXPECT_EQ(sessionOfPlain, std::to_string(::getsid(0)));
  // Its own session: the session is named by its own pid.
  EXPECT_EQ(statField(detached.out, 6), detached.out.substr(0, detached.out.find(' ')));
  // No signal blocked in either; SIGPIPE still ignored only in the plain one.
  EXPECT_EQ(signalMask(plain.out, "SigBlk"), 0u);
  EXPECT_EQ(signalMask(detached.out, "SigBlk"), 0u);
  EXPECT_NE(signalMask(plain.out, "SigIgn") & (1u << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(signalMask(detached.out, "SigIgn") & (1u << (SIGPIPE - 1)), 0u);
}

TEST(ChildSpawnTest, AProgramThatIsNotThereIsAnErrorNumber) {
  const Spawned spawned = spawnChild(SpawnRequest{"/nonexistent/program"});
  EXPECT_FALSE(spawned.started());
  EXPECT_EQ(spawned.error, ENOENT);
}

// Asked for LISTEN_PID, the child names itself there (replacing ours) and
// still gets exactly what was prepared: descriptors, session, signals,
// directory; a start that fails is still an error number.
TEST(ChildSpawnTest, ListenPidIsTheChildsOwnPidAndTheRestIsAsPrepared) {
  ::setenv("LISTEN_PID", "1", 1);
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  const int opened = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not leak
  const Ran ran = run("echo \"$LISTEN_PID $$ $(pwd)\"; cat /proc/$$/stat; ls /proc/$$/fd;"
                      "exec grep -E '^Sig(Blk|Ign)' /proc/self/status",
                      [](SpawnRequest& request) {
                        request.listenPid = true;
                        request.newSession = true;
                        request.defaultSignals = true;
                        request.directory = "/";
                        request.descriptors.push_back(ChildDescriptor::file(0, "/dev/null", O_RDONLY));
                        request.descriptors.push_back(ChildDescriptor::copy(4, 1));
                      });
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::unsetenv("LISTEN_PID");
  ::close(opened);
  EXPECT_EQ(ran.status, 0);
  std::istringstream lines(ran.out);
  std::string first, stat;
  std::getline(lines, first);
  std::getline(lines, stat);
  const std::string pid = stat.substr(0, stat.find(' '));
  EXPECT_EQ(first, pid + " " + pid + " /");
  EXPECT_EQ(statField(stat, 6), pid) << "its own session";
  std::string fds;
  for (std::string line; std::getline(lines, line) && line.rfind("Sig", 0) != 0;) fds += line + " ";
  EXPECT_EQ(fds, "0 1 2 4 ");
  EXPECT_EQ(signalMask(ran.out, "SigBlk"), 0u);
  EXPECT_EQ(signalMask(ran.out, "SigIgn") & (1u << (SIGPIPE - 1)), 0u);

  SpawnRequest missing{"/nonexistent/program"};
  missing.listenPid = true;
  const Spawned failed = spawnChild(missing);
  EXPECT_FALSE(failed.started());
  EXPECT_EQ(failed.error, ENOENT);
}

}  // namespace
}  // namespace vlt::platform
