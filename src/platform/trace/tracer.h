#pragma once
// A trace of the host's work in the Trace Event Format's JSON array form,
// for Perfetto and chrome://tracing.
//
// The file is truncated at open, then holds "[" and one event object per
// line, each followed by a comma. close() ends it with the process's name
// and "]"; a file cut short by a crash still opens, as the format allows a
// missing "]".
//
// Producers on any thread hand finished events to a bounded buffer; one
// writer thread turns them into lines and writes them within a second. What
// does not fit in the buffer is dropped and counted in a "dropped" instant.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vlt::platform {

class Tracer {
 public:
  // Microseconds on any monotonic scale. Called on any thread.
  using Clock = std::function<int64_t()>;
  // The default clock: the steady clock in microseconds.
  static int64_t steadyMicros();

  struct Options {
    Clock clock{};              // default: the steady clock
    size_t bufferLimit = 8192;  // events waiting for the writer
    std::string processName = "veltrona-host";
    pid_t pid = 0;  // 0: this process
    // False holds every event in the buffer until close(), so that a test
    // sees exactly what the bound keeps.
    bool writeAsYouGo = true;
  };

  // Renames a non-empty regular file at `path` to `path`.1, replacing an
  // older one; anything else there is left alone. The reason when it must
  // stay and would be overwritten.
  static std::optional<std::string> keepPrevious(const std::string& path);
  // Opens (truncating) `path` and starts the writer; the reason when the
  // file cannot be written.
  static std::variant<std::unique_ptr<Tracer>, std::string> open(const std::string& path,
                                                                 Options options);
  // Closes the trace if close() was not called.
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Thread-safe from here on.
  int64_t now() const { return clock_(); }

  // A new track (a row in the viewer), named `name`; returns its tid. Spans
  // on one track that would overlap without nesting go to lanes whose tid
  // is the track's plus the lane's number. Tracks are kTrackSpacing apart,
  // so no lane takes another track's tid; a span that finds all
  // kLanesPerTrack lanes taken goes to the last one with args.overflow true.
  int64_t newTrack(const std::string& name);
  // The main thread's track.
  static constexpr int64_t kMainTrack = 1;
  static constexpr int64_t kTrackSpacing = 1000;
  static constexpr size_t kLanesPerTrack = 1000;

  // A complete event from `start` to `end` (clock microseconds).
  void complete(int64_t track, std::string name, std::string category, int64_t start, int64_t end,
                nlohmann::json args);
  // The same with arguments made by the writer, off the producer's thread.
  // `args` must be safe to run on another thread.
  using LazyArgs = std::function<nlohmann::json()>;
  void complete(int64_t track, std::string name, std::string category, int64_t start, int64_t end,
                LazyArgs args);
  // An instant event at now().
  void instant(int64_t track, std::string name, std::string category,
               nlohmann::json args = nlohmann::json::object());

  // Writes what is buffered, the process name and "]", and stops the
  // writer. Later events are ignored.
  void close();

  // Events dropped because the buffer was full.
  uint64_t dropped() const;

 private:
  struct Interval {
    int64_t start;
    int64_t end;
  };
  struct Lane {
    // The spans placed here lately, in order of their end.
    std::deque<Interval> spans;
    // Everything placed here before them, as one region.
    std::optional<Interval> folded;
  };
  struct Track {
    std::string name;
    std::vector<Lane> lanes;
  };
  struct Placement {
    int64_t tid;
    bool overflow;
  };
  // An event as producers hand it over; the writer turns it into its line.
  struct Event {
    char phase;  // 'X', 'i' or 'M'
    std::string name;
    std::string category;
    int64_t ts = 0;
    int64_t dur = 0;
    int64_t tid = 0;
    nlohmann::json args;
    LazyArgs lazyArgs{};  // when set, replaces args
  };

  Tracer(int fd, Options options);
  void enqueueLocked(Event event);
  std::string line(const Event& event) const;
  Placement laneForLocked(int64_t track, int64_t start, int64_t end);
  void writerLoop();
  // A full disk loses the rest of the trace, not the host: failures are ignored.
  void write(const std::string& text);

  const int fd_;
  const Options options_;
  Clock clock_;
  pid_t pid_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> pending_;
  std::map<int64_t, Track> tracks_;
  int64_t nextTrack_ = kMainTrack + kTrackSpacing;
  uint64_t dropped_ = 0;
  uint64_t droppedUnreported_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::thread writer_;
};

}  // namespace vlt::platform
