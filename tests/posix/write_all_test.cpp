#include "platform/posix/write_all.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <utility>

namespace vlt::platform {
namespace {

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

// A handler that does nothing, installed without SA_RESTART: a signal that
// arrives during a blocked write makes it return early (EINTR or short).
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

using WriteAll = bool (*)(int fd, const void* data, size_t size);

// A pipe holds one page here, so a large write is taken in many pieces while
// the writer is interrupted again and again; every byte arrives, in order.
TEST(WriteAllTest, APipeWithASmallBufferGetsEveryByteThroughPartialAndInterruptedWrites) {
  for (const auto& [name, write] : {std::pair<const char*, WriteAll>{"writeAll", writeAll},
                                    std::pair<const char*, WriteAll>{"writeAllToPeer", writeAllToPeer}}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    const std::string sent = pattern(1 << 20);
    InterruptingSignal interrupting;

    std::atomic<bool> done{false};
    bool written = false;
    std::thread writer([&, write = write] {
      written = write(ends[1], sent.data(), sent.size());
      ::close(ends[1]);
      done = true;
    });
    const pthread_t writerThread = writer.native_handle();
    std::string received;
    char buffer[1000];  // smaller than the pipe: the writer fills it again and again
    for (int reads = 0;; ++reads) {
      // Twice with the pipe full: the first cuts a write short, the second
      // finds the next write still waiting for room and interrupts it.
      for (int signals = 0; reads % 32 == 0 && signals < 2 && !done; ++signals) {
        pthread_kill(writerThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    ::close(ends[0]);
    EXPECT_TRUE(written) << name;
    EXPECT_EQ(received.size(), sent.size()) << name;
    EXPECT_TRUE(received == sent) << name;
  }
}

// A reader that has gone is an error (EPIPE) for the caller, never a
// SIGPIPE that ends the process, whatever the descriptor is.
TEST(WriteAllTest, AGoneReaderIsEpipeNotSigpipe) {
  struct Case {
    const char* name;
    bool socket;
  };
  for (const Case& c : {Case{"pipe", false}, Case{"socket", true}}) {
    int ends[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC), 0);
    const int reader = c.socket ? ends[1] : ends[0];
    const int writer = c.socket ? ends[0] : ends[1];
    ::close(reader);
    errno = 0;
    EXPECT_FALSE(writeAllToPeer(writer, "lost", 4)) << c.name;
    EXPECT_EQ(errno, EPIPE) << c.name;
    ::close(writer);
  }
}

TEST(WriteAllTest, AFileGetsTheBytesAndNothingIsWrittenForNone) {
  char path[] = "/tmp/vlt-write-all-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(writeAll(fd, std::string_view()));
  EXPECT_TRUE(writeAll(fd, std::string_view("line\n")));
  EXPECT_FALSE(writeAll(-1, std::string_view("x")));
  EXPECT_EQ(errno, EBADF);
  char buffer[16] = {};
  EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 5);
  EXPECT_STREQ(buffer, "line\n");
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace vlt::platform
