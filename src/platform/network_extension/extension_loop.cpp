// The extension connection's loop: spawning, the conversation's frames,
// reaping and the deadlines.

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/network_extension/extension_answer.h"
#include "platform/network_extension/extension_connection.h"
#include "platform/network_extension/extension_process.h"
#include "platform/network_extension/extension_protocol.h"
#include "platform/network_extension/extension_session.h"
#include "platform/trace/trace_arguments.h"
#include "platform/trace/tracer.h"

namespace vlt::platform {
namespace {

// An extension without pidfd support is looked at this often until it exits.
constexpr auto kExitPollInterval = std::chrono::milliseconds(10);

void extensionDiagnostic(const std::string& text) {
  std::fprintf(stderr, "PacketTunnel connection: %s\n", text.c_str());
}

}  // namespace

// Handlers carry the generation of their run instead of a session pointer, because launch()
// replaces session_. A callback left over from run 1 fails this test once run 2 is installed, and
// touches nothing of the new run.
bool ExtensionConnection::current(uint64_t generation) const {
  return session_ && session_->generation == generation;
}

void ExtensionConnection::launch(TunnelOptions options, int64_t startId) {
  int fds[2];
  pid_t pid = -1;
  // While shutting down, the error starts as ECANCELED, so neither the socket pair nor the process
  // is created and the failure path below reports the start as disconnected.
  int error = shuttingDown_ ? ECANCELED : 0;
  if (error == 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) error = errno;
  if (error == 0) {
    // Our copy of fds[1] is closed whether or not the spawn worked. If it stayed open, the
    // extension's exit would not show as end of file on fds[0].
    error = context_.spawn
                ? context_.spawn(fds[1], &pid)
                : spawnExtension(context_.extensionPath, context_.systemRoot, fds[1], &pid);
    ::close(fds[1]);
    if (error != 0) ::close(fds[0]);
  }
  if (error != 0) {
    extensionDiagnostic("the extension could not run: " + std::string(std::strerror(error)));
    std::lock_guard lock(mutex_);
    running_ = false;
    setStatusLocked(kVPNStatusDisconnected);
    return;
  }
  auto session = std::make_unique<Session>(io_);
  session->generation = ++generations_;
  session->pid = pid;
  session->startId = startId;
  asio::error_code assignError;
  session->socket.assign(asio::local::stream_protocol(), fds[0], assignError);
  if (assignError) {
    extensionDiagnostic("cannot use the extension's socket: " + assignError.message());
    ::close(fds[0]);
  }
  // The process runs even when its socket could not be assigned, so a session is kept to reap it.
  // With talking false, endConversation() skips the socket and goes straight to the exit deadline.
  session->talking = !assignError;
  session_ = std::move(session);
  {
    std::lock_guard lock(mutex_);
    pid_ = pid;
  }
  watchExit();
  if (!session_->talking) {
    endConversation();
    return;
  }
  EncodableMap map;
  for (const auto& [key, value] : options) map.entries.emplace_back(key, value);
  if (context_.tracer) traceSent(startId, "start", {{"options", traceArguments(map)}});
  queueFrame(EncodableList{kFrameCall, startId, kExtensionStart, std::move(map)});
  read();
}

void ExtensionConnection::sendNow(int64_t id, MessageBytes message, ResponseHandler handler) {
  Session* session = session_.get();
  // An extension that ended meanwhile never answers.
  if (!session || !session->talking) return;
  if (context_.tracer) {
    traceSent(id, "message",
              {{"message", traceMessageText(std::string_view(
                               reinterpret_cast<const char*>(message.data()), message.size()))}});
  }
  // Registered before the frame is queued, so the answer finds its handler. emplace() keeps an
  // existing entry, hence ids must be unique among the unanswered messages.
  session->pending.emplace(id, std::move(handler));
  queueFrame(EncodableList{kFrameCall, id, kExtensionMessage, std::move(message)});
}

// Needs a session. Frames are appended whole and in call order; those queued while a write runs
// wait in the outbox and leave together with the next one.
void ExtensionConnection::queueFrame(const EncodableValue& frame) {
  Bytes bytes = encodeFrame(frame);
  session_->outbox.insert(session_->outbox.end(), bytes.begin(), bytes.end());
  flush();
}

// Keeps at most one write under way. The buffer given to async_write must not change until it
// completes, so new frames go to outbox while inflight is sent: if B and C are queued during the
// write of A, its completion calls flush() again and sends B and C in one write.
void ExtensionConnection::flush() {
  Session& s = *session_;
  if (!s.talking || s.writing || s.outbox.empty()) return;
  s.writing = true;
  s.inflight.swap(s.outbox);
  s.outbox.clear();
  const uint64_t generation = s.generation;
  // Numbers the write for its deadline. If write 1 completes and write 2 is under way when the
  // first deadline fires, writes is 2, not 1, and the deadline does nothing.
  const uint64_t write = ++s.writes;
  asio::async_write(s.socket, asio::buffer(s.inflight),
                    [this, generation](const asio::error_code& error, size_t) {
                      // Closing the socket in endConversation() completes this write with an
                      // error; talking is false by then, so the late handler stops here.
                      if (!current(generation) || !session_->talking) return;
                      session_->writing = false;
                      session_->inflight.clear();
                      if (error) {
                        endConversation();  // shows as the extension closing its end
                        return;
                      }
                      flush();
                    });
  // A stuck extension must not hold the conversation forever.
  after(context_.writeTimeout, [this, generation, write] {
    if (!current(generation) || !session_->writing || session_->writes != write) return;
    extensionDiagnostic("the extension took nothing for " +
                        std::to_string(context_.writeTimeout.count()) +
                        " ms; ending the conversation");
    endConversation();
  });
}

// One read is outstanding at a time, and its completion starts the next. A read may end inside a
// frame or hold several, so the bytes collect in the reader and the loop takes out whatever is
// complete.
void ExtensionConnection::read() {
  Session& s = *session_;
  const uint64_t generation = s.generation;
  s.socket.async_read_some(
      asio::buffer(s.buffer), [this, generation](const asio::error_code& error, size_t size) {
        if (!current(generation) || !session_->talking) return;
        if (error) {
          endConversation();
          return;
        }
        session_->reader.append(session_->buffer.data(), size);
        while (auto frame = session_->reader.next()) {
          handleFrame(*frame);
          if (!current(generation) || !session_->talking) return;
        }
        // Looked at after the loop, so frames completed ahead of the bad data are still handled.
        if (session_->reader.error()) {
          extensionDiagnostic(*session_->reader.error());
          endConversation();
          return;
        }
        read();
      });
}

void ExtensionConnection::handleFrame(const EncodableValue& frame) {
  auto answer = decodeExtensionAnswer(frame);
  if (!answer) return;
  traceAnswered(answer->id, "answer");
  Session& s = *session_;
  // The start's answer has no handler and is recognised by its id. It moves the status on from
  // connecting and leaves a status that has changed meanwhile as it is.
  if (answer->id == s.startId) {
    s.startId = 0;
    std::lock_guard lock(mutex_);
    if (status_ == kVPNStatusConnecting) setStatusLocked(kVPNStatusConnected);
    return;
  }
  auto it = s.pending.find(answer->id);
  if (it == s.pending.end()) return;
  ResponseHandler handler = std::move(it->second);
  // Erased before the handler is posted, so a second answer with the same id finds nothing and is
  // ignored. The handler runs on the context's queue, not on this loop.
  s.pending.erase(it);
  context_.queue->post(
      [handler = std::move(handler), data = std::move(answer->data)] { handler(data); });
}

// The stop's id is not put in pending, so its answer is dropped; what ends the run is the process
// exiting, by itself or at the deadline.
void ExtensionConnection::stopNow(int64_t stopId) {
  if (!session_ || session_->finished) return;
  if (session_->talking) {
    queueFrame(EncodableList{kFrameCall, stopId, kExtensionStop, EncodableValue()});
  }
  armExitDeadline();
}

// The conversation is over (the extension closed its end, broke the
// protocol, took nothing, or we are going away): the extension is told by
// the closed socket, and is reaped once it exits or killed at the deadline.
void ExtensionConnection::endConversation() {
  // May be called again for the same session: the block below runs while talking is still set, and
  // the two calls after it guard themselves.
  Session& s = *session_;
  if (s.talking) {
    s.talking = false;
    asio::error_code ignored;
    s.socket.shutdown(asio::socket_base::shutdown_both, ignored);
    s.socket.close(ignored);
    s.writing = false;
    s.outbox.clear();
    s.inflight.clear();
    s.pending.clear();  // no answer will come: never called
    while (!s.traced.empty()) traceAnswered(s.traced.begin()->first, "extension ended");
  }
  armExitDeadline();
  finishIfDone();
}

void ExtensionConnection::watchExit() {
  Session& s = *session_;
  // A pidfd becomes readable when its process exits, so the loop can wait for it like a socket. If
  // none can be opened, a timer polls instead.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  if (fd < 0) {
    pollExit();
    return;
  }
  s.exitWatch = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
  const uint64_t generation = s.generation;
  s.exitWatch->async_wait(asio::posix::stream_descriptor::wait_read,
                          [this, generation](const asio::error_code& error) {
                            if (!error && current(generation)) checkExit();
                          });
}

void ExtensionConnection::pollExit() {
  // The handler holds the timer it waits on, which keeps it alive until it fires. It fires once;
  // checkExit() starts another if the process still runs.
  auto timer = std::make_shared<asio::steady_timer>(io_, kExitPollInterval);
  timer->async_wait(
      [this, timer, generation = session_->generation](const asio::error_code& error) {
        if (!error && current(generation)) checkExit();
      });
}

void ExtensionConnection::checkExit() {
  Session& s = *session_;
  int status = 0;
  pid_t result;
  while ((result = ::waitpid(s.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // waitpid() gives the pid once the process is reaped and 0 while it runs. An error other than
  // EINTR means there is no such child to wait for, and counts as exited, since polling on would
  // not end.
  s.exited = result == s.pid || result < 0;
  if (s.exited) {
    finishIfDone();
  } else {
    pollExit();
  }
}

void ExtensionConnection::armExitDeadline() {
  Session& s = *session_;
  // The first caller sets the time. With a timeout of 5000 ms, a stop at 0 and a conversation
  // ending at 3000 still lead to the kill at 5000, not at 8000.
  if (s.deadlineArmed || s.exited) return;
  s.deadlineArmed = true;
  after(context_.exitTimeout, [this, generation = s.generation] {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (!current(generation) || session_->exited) return;
    ::kill(session_->pid, SIGKILL);  // the exit watch reaps it
  });
}

void ExtensionConnection::finishIfDone() {
  Session& s = *session_;
  // Both the closed conversation and the reaped process are needed, in either order; whichever
  // comes second gets past this line, and finished lets that happen once per session.
  if (s.talking || !s.exited || s.finished) return;
  s.finished = true;
  s.exitWatch.reset();
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    pid_ = -1;
    setStatusLocked(kVPNStatusDisconnected);
  }
  if (shuttingDown_) io_.stop();
}

void ExtensionConnection::shutdownNow() {
  // Set first: later launches are then refused, and finishIfDone() stops the loop once the process
  // is reaped. Without a live session nothing would get there, so the loop is stopped here.
  shuttingDown_ = true;
  if (!session_ || session_->finished) {
    io_.stop();
    return;
  }
  endConversation();
}

// There is no way to cancel a task, so tasks check for themselves whether they still apply. A
// clock's callback posts to io_, which keeps the task on the loop's thread.
void ExtensionConnection::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (context_.clock) {
    context_.clock->after(delay, [this, task = std::move(task)] { asio::post(io_, task); });
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([timer, task = std::move(task)](const asio::error_code& error) {
    if (!error) task();
  });
}

// The name is kept as a bare pointer and must outlive the entry; the callers pass string literals.
void ExtensionConnection::traceSent(int64_t id, const char* name, nlohmann::json args) {
  if (!context_.tracer) return;
  session_->traced[id] = Session::Traced{name, context_.tracer->now(), std::move(args)};
}

void ExtensionConnection::traceAnswered(int64_t id, const char* outcome) {
  if (!context_.tracer) return;
  auto& traced = session_->traced;
  auto it = traced.find(id);
  if (it == traced.end()) return;
  if (traceTrack_ == 0) traceTrack_ = context_.tracer->newTrack("packet-tunnel extension " + identifier_);
  nlohmann::json args = std::move(it->second.args);
  args["outcome"] = outcome;
  context_.tracer->complete(traceTrack_, it->second.name, "extension", it->second.start,
                            context_.tracer->now(), std::move(args));
  // Erasing also lets the loop in endConversation() end, as it takes the first entry until none is
  // left.
  traced.erase(it);
}

}  // namespace vlt::platform
