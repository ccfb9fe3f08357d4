#include "platform/trace/tracer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <iterator>

#include "platform/posix/write_all.h"

namespace vlt::platform {

namespace {

// A lane remembers this many spans one by one; older ones are folded into
// one region that a new span may only contain or miss, which costs at worst
// an extra lane, never a crossing.
constexpr size_t kLaneMemoryCount = 512;
// Lines are gathered into writes of about this size.
constexpr size_t kWriteChunk = 64 * 1024;
// How often the writer looks for events: well within the second in which
// they must reach the file.
constexpr std::chrono::milliseconds kWriterPeriod{200};
constexpr int kWriterNice = 10;

std::string dump(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> Tracer::keepPrevious(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
    return std::nullopt;
  }
  const std::string previous = path + ".1";
  if (::rename(path.c_str(), previous.c_str()) != 0) {
    return "cannot keep the previous trace " + path + " as " + previous + ": " +
           std::strerror(errno);
  }
  return std::nullopt;
}

std::variant<std::unique_ptr<Tracer>, std::string> Tracer::open(const std::string& path,
                                                                Options options) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write the trace " + path + ": " + std::strerror(errno);
  return std::unique_ptr<Tracer>(new Tracer(fd, std::move(options)));
}

int64_t Tracer::steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Tracer::Tracer(int fd, Options options)
    : fd_(fd),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock(&Tracer::steadyMicros)),
      pid_(options_.pid != 0 ? options_.pid : ::getpid()) {
  write("[\n");
  tracks_[kMainTrack] = Track{"main thread", {}};
  enqueueLocked({'M', "thread_name", "", 0, 0, kMainTrack, {{"name", "main thread"}}});
  if (options_.writeAsYouGo) writer_ = std::thread([this] { writerLoop(); });
}

Tracer::~Tracer() {
  close();
  ::close(fd_);
}

int64_t Tracer::newTrack(const std::string& name) {
  std::lock_guard lock(mutex_);
  const int64_t tid = nextTrack_;
  nextTrack_ += kTrackSpacing;
  tracks_[tid] = Track{name, {}};
  enqueueLocked({'M', "thread_name", "", 0, 0, tid, {{"name", name}}});
  return tid;
}

Tracer::Placement Tracer::laneForLocked(int64_t track, int64_t start, int64_t end) {
  auto& lanes = tracks_[track].lanes;
  const auto fits = [&](const Lane& lane) {
    if (lane.folded && lane.folded->start < end && start < lane.folded->end &&
        !(start <= lane.folded->start && lane.folded->end <= end)) {
      return false;
    }
    // Sorted by end: only the spans that end after this one starts can overlap it.
    for (auto other = lane.spans.rbegin(); other != lane.spans.rend() && other->end > start;
         ++other) {
      const bool nested = (other->start <= start && end <= other->end) ||
                          (start <= other->start && other->end <= end);
      if (other->start < end && !nested) return false;
    }
    return true;
  };
  size_t lane = 0;
  while (lane < lanes.size() && !fits(lanes[lane])) ++lane;
  // Past the last lane a track may have, a span shares that lane and says so.
  const bool overflow = lane == kLanesPerTrack;
  if (overflow) lane = kLanesPerTrack - 1;
  if (lane == lanes.size()) {
    lanes.emplace_back();
    if (lane > 0) {
      enqueueLocked({'M',
                     "thread_name",
                     "",
                     0,
                     0,
                     track + static_cast<int64_t>(lane),
                     {{"name", tracks_[track].name + " (" + std::to_string(lane + 1) + ")"}}});
    }
  }
  auto& kept = lanes[lane];
  auto at = kept.spans.end();
  while (at != kept.spans.begin() && std::prev(at)->end > end) --at;
  kept.spans.insert(at, {start, end});
  if (kept.spans.size() > kLaneMemoryCount) {
    const Interval oldest = kept.spans.front();
    kept.spans.pop_front();
    kept.folded = kept.folded ? Interval{std::min(kept.folded->start, oldest.start),
                                         std::max(kept.folded->end, oldest.end)}
                              : oldest;
  }
  return {track + static_cast<int64_t>(lane), overflow};
}

void Tracer::complete(int64_t track, std::string name, std::string category, int64_t start,
                      int64_t end, nlohmann::json args) {
  if (end < start) end = start;
  std::lock_guard lock(mutex_);
  if (closing_) return;
  const Placement placed = laneForLocked(track, start, end);
  if (placed.overflow && args.is_object()) args["overflow"] = true;
  enqueueLocked({'X', std::move(name), std::move(category), start, end - start, placed.tid,
                 std::move(args)});
}

void Tracer::complete(int64_t track, std::string name, std::string category, int64_t start,
                      int64_t end, LazyArgs args) {
  if (end < start) end = start;
  std::lock_guard lock(mutex_);
  if (closing_) return;
  const Placement placed = laneForLocked(track, start, end);
  if (placed.overflow) {
    args = [made = std::move(args)] {
      nlohmann::json json = made ? made() : nlohmann::json::object();
      if (json.is_object()) json["overflow"] = true;
      return json;
    };
  }
  enqueueLocked({'X', std::move(name), std::move(category), start, end - start, placed.tid,
                 nullptr, std::move(args)});
}

void Tracer::instant(int64_t track, std::string name, std::string category, nlohmann::json args) {
  const int64_t ts = now();
  std::lock_guard lock(mutex_);
  if (closing_) return;
  enqueueLocked({'i', std::move(name), std::move(category), ts, 0, track, std::move(args)});
}

std::string Tracer::line(const Event& event) const {
  // Written field by field: only the texts need the JSON writer's escaping.
  std::string text = "{\"name\":" + dump(event.name) + ",\"ph\":\"" + event.phase +
                     "\",\"pid\":" + std::to_string(pid_) + ",\"tid\":" + std::to_string(event.tid);
  if (event.phase != 'M') {
    text += ",\"cat\":" + dump(event.category) + ",\"ts\":" + std::to_string(event.ts);
  }
  if (event.phase == 'X') text += ",\"dur\":" + std::to_string(event.dur);
  // Instants on a thread's track, except the trace's own, which span the process.
  if (event.phase == 'i') text += event.category == "trace" ? ",\"s\":\"g\"" : ",\"s\":\"t\"";
  text += ",\"args\":" + dump(event.lazyArgs ? event.lazyArgs() : event.args) + "},\n";
  return text;
}

void Tracer::enqueueLocked(Event event) {
  if (pending_.size() >= options_.bufferLimit) {
    ++dropped_;
    ++droppedUnreported_;
    return;
  }
  if (droppedUnreported_ > 0 && pending_.size() + 1 < options_.bufferLimit) {
    // Room again: say how many went missing before this event.
    pending_.push_back(
        {'i', "dropped", "trace", clock_(), 0, kMainTrack, {{"count", droppedUnreported_}}});
    droppedUnreported_ = 0;
  }
  pending_.push_back(std::move(event));
  // The writer wakes on its own every 200 ms; waking it per event would cost
  // the producer a context switch each time. Only a filling buffer hurries it.
  if (pending_.size() == options_.bufferLimit / 2) wake_.notify_one();
}

uint64_t Tracer::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Tracer::writerLoop() {
  // Background work: on a busy machine the host's own threads go first.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
  ::pthread_setname_np(::pthread_self(), "trace writer");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kWriterPeriod,
                   [this] { return closing_ || pending_.size() >= options_.bufferLimit / 2; });
    std::deque<Event> batch;
    batch.swap(pending_);
    const bool finishing = closing_;
    lock.unlock();
    // Formatting and writing happen outside the lock, so producers never
    // wait on the disk.
    std::string chunk;
    for (const auto& event : batch) {
      chunk += line(event);
      if (chunk.size() >= kWriteChunk) {
        write(chunk);
        chunk.clear();
      }
    }
    if (!chunk.empty()) write(chunk);
    lock.lock();
    if (finishing && pending_.empty()) return;
  }
}

void Tracer::write(const std::string& text) { writeAll(fd_, text); }

void Tracer::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (droppedUnreported_ > 0) {
      pending_.push_back(
          {'i', "dropped", "trace", clock_(), 0, kMainTrack, {{"count", droppedUnreported_}}});
      droppedUnreported_ = 0;
    }
    closing_ = true;
  }
  wake_.notify_one();
  if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  writer_.join();
  const nlohmann::json name = {{"ph", "M"},
                               {"name", "process_name"},
                               {"pid", pid_},
                               {"tid", 0},
                               {"args", {{"name", options_.processName}}}};
  write(dump(name) + "\n]\n");
}

}  // namespace vlt::platform
