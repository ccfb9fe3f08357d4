/*
 * Runs one connection's work on a single io_context: posted tasks, socket reads and writes, timers
 * and process watches all complete there, on the one thread that start() asks ConnectionThreads
 * for. Tasks may be posted earlier and wait in the io_context. A work guard keeps run() from
 * returning while the loop is idle, until finish() drops it. dial() turns a path into a connected
 * stream or a reason why not.
 */
#include "platform/xpc/asio_connection_loop.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/posix/stream_io.h"
#include "platform/xpc/connection_threads.h"

namespace vlt::platform {
namespace {

class SocketStream : public ByteStream, public std::enable_shared_from_this<SocketStream> {
 public:
  explicit SocketStream(asio::io_context& loop) : socket_(loop) {}

  asio::local::stream_protocol::socket& socket() { return socket_; }

  void read(ReadHandler done) override {
    // The handler owns the object, so buffer_ outlives the read even if the StreamHandle is freed
    // meanwhile. Asio reports the peer's close as an error too, so a close and a failure both
    // arrive as ended with no data.
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this(), done = std::move(done)](
                                                       const asio::error_code& error, size_t size) {
      if (error) {
        done(nullptr, 0, true);
      } else {
        done(self->buffer_.data(), size, false);
      }
    });
  }
  void write(const Bytes& bytes, WriteHandler done) override {
    // async_write repeats partial writes until everything is out or one fails. asio::buffer only
    // points at the caller's bytes and copies nothing.
    asio::async_write(socket_, asio::buffer(bytes),
                      [self = shared_from_this(), done = std::move(done)](
                          const asio::error_code& error, size_t) { done(!error); });
  }
  size_t writeNow(const uint8_t* data, size_t size) override {
    return sendNow(socket_.native_handle(), data, size);
  }
  void close() override {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::local::stream_protocol::socket socket_;
  std::array<uint8_t, 64 * 1024> buffer_;  // unzeroed: a read looks only at what it filled
};

// The stream's handlers hold the socket, so the stream the engine holds is a
// handle that closes it when let go.
class StreamHandle : public ByteStream {
 public:
  explicit StreamHandle(std::shared_ptr<SocketStream> stream) : stream_(std::move(stream)) {}
  // A pending read holds a reference to the SocketStream, so dropping ours alone would leave the
  // socket open. Closing it aborts the pending operations, and their handlers then release the
  // last references.
  ~StreamHandle() override { stream_->close(); }
  void read(ReadHandler done) override { stream_->read(std::move(done)); }
  void write(const Bytes& bytes, WriteHandler done) override { stream_->write(bytes, std::move(done)); }
  size_t writeNow(const uint8_t* data, size_t size) override { return stream_->writeNow(data, size); }
  void close() override { stream_->close(); }

 private:
  std::shared_ptr<SocketStream> stream_;
};

class PidfdWatch : public ExitWatch {
 public:
  PidfdWatch(asio::io_context& loop, int pidfd, std::function<void()> ended)
      : descriptor_(std::make_shared<asio::posix::stream_descriptor>(loop, pidfd)) {
    // A pidfd polls readable once its process has ended. The wait only looks for that and reads
    // nothing.
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                            [ended = std::move(ended)](const asio::error_code& error) {
                              if (!error) ended();
                            });
  }
  // Closing the pidfd ends the wait as aborted.
  ~PidfdWatch() override {
    asio::error_code ignored;
    descriptor_->close(ignored);
  }

 private:
  std::shared_ptr<asio::posix::stream_descriptor> descriptor_;
};

}  // namespace

AsioConnectionLoop::AsioConnectionLoop(std::shared_ptr<ConnectionThreads> threads,
                                       ConnectionClock& clock)
    : threads_(std::move(threads)),
      clock_(clock),
      io_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(*io_)) {}

void AsioConnectionLoop::post(std::function<void()> task) { asio::post(*io_, std::move(task)); }

// The body shares ownership of the io_context, because ConnectionThreads keeps only a weak
// reference for stopping it. The owner is released when that thread drops the body after run()
// returns.
void AsioConnectionLoop::start(std::shared_ptr<void> owner) {
  // Refused once the threads are stopped: then nothing of this connection runs.
  threads_->start(io_, [owner = std::move(owner), io = io_] { io->run(); });
}

// run() still finishes what is pending, such as a wait for a child to reap, before it returns.
void AsioConnectionLoop::finish() { work_.reset(); }

ConnectionLoop::Dialed AsioConnectionLoop::dial(const std::string& path) {
  Dialed dialed;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // With a non-blocking socket, connect() reports a full backlog as EAGAIN instead of stalling
  // every other handler on the loop.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    dialed.diagnostic = std::string("socket: ") + std::strerror(errno);
    return dialed;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EAGAIN || error == EINTR) {
      dialed.kind = Dialed::Kind::backlogFull;
    } else if (error == ENOENT || error == ECONNREFUSED) {
      dialed.kind = Dialed::Kind::nobodyListens;
    } else {
      dialed.diagnostic = "cannot connect to " + path + ": " + std::strerror(error);
    }
    return dialed;
  }
  dialed.listener = peerCredentials(fd);
  auto stream = std::make_shared<SocketStream>(*io_);
  asio::error_code error;
  stream->socket().assign(asio::local::stream_protocol(), fd, error);
  // A failed assign() leaves the descriptor ours to close; after a successful one the socket owns
  // it.
  if (error) {
    ::close(fd);
    dialed.diagnostic = "cannot use the connection: " + error.message();
    return dialed;
  }
  dialed.kind = Dialed::Kind::connected;
  dialed.stream = std::make_unique<StreamHandle>(std::move(stream));
  return dialed;
}

std::unique_ptr<ExitWatch> AsioConnectionLoop::watchExit(int pidfd, std::function<void()> ended) {
  return std::make_unique<PidfdWatch>(*io_, pidfd, std::move(ended));
}

// The job is our child: reaped on this loop when it ends, which keeps the
// loop (not the connection) alive until then.
void AsioConnectionLoop::reapWhenItEnds(pid_t pid) {
  // To waitpid(), 0 or a negative pid means a group of children or any child, so it could reap
  // somebody else's.
  if (pid <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // Without a pidfd the loop has nothing to wait on, so a detached thread blocks in waitpid()
    // instead. It retries on EINTR and stops on any other error, such as ECHILD.
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return;
  }
  // The handler holds the descriptor, which is closed along with it. WNOHANG keeps the loop from
  // blocking if the wait ended by an error while the child still runs.
  auto watch = std::make_shared<asio::posix::stream_descriptor>(*io_, fd);
  watch->async_wait(asio::posix::stream_descriptor::wait_read,
                    [watch, pid](const asio::error_code&) { ::waitpid(pid, nullptr, WNOHANG); });
}

}  // namespace vlt::platform
