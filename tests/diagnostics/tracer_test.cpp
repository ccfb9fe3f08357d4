// The trace file's form, its lanes, its bound and what it never holds.

#include "platform/trace/tracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "diagnostics/trace_file.h"
#include "helper/helper_trace_arguments.h"
#include "platform/trace/trace_arguments.h"

namespace vlt::test {
namespace {

namespace fs = std::filesystem;
using platform::EncodableList;
using platform::EncodableMap;
using platform::EncodableValue;
using platform::Tracer;

// Each test gets its own directory and a clock it sets by hand through now. Tests write events
// through the tracer, close it, and then read the file back with the helpers from trace_file.h.
class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vlt-trace-XXXXXX";
    dir = ::mkdtemp(pattern);
    path = dir + "/trace.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Sets the clock and pid over whatever the caller passed, so timestamps and pids in the file are
  // predictable; the other options are kept. If opening fails, the expectation reports it and
  // std::get then throws.
  std::unique_ptr<Tracer> open(Tracer::Options options = {}) {
    options.clock = [this] { return now; };
    options.pid = 42;
    auto opened = Tracer::open(path, std::move(options));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Tracer>>(opened));
    return std::move(std::get<std::unique_ptr<Tracer>>(opened));
  }

  std::string dir;
  std::string path;
  int64_t now = 1000;
};

TEST_F(TracerTest, FileIsAnArrayOfOneEventPerLineEndedByTheProcessName) {
  auto tracer = open();
  // Takes a start and an end, not a duration: 10 and 30 must come back as ts 10 and dur 20.
  tracer->complete(Tracer::kMainTrack, "com.veltrona.app/vpn on", "flutter", 10, 30,
                   {{"outcome", "reply"}});
  now = 2000;
  // An instant is given no time and takes the clock's, hence the change of now just before.
  tracer->instant(Tracer::kMainTrack, "connect", "helper");
  tracer->close();

  const std::string text = fileText(path);
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // "[" on a line of its own.
  EXPECT_EQ(text.rfind("[\n", 0), 0u) << text;
  // Every line between "[" and the closing one is an event and a comma.
  std::istringstream lines(text);
  std::string line;
  // Drops the "[" line, so body starts with the first event and ends with "]".
  std::getline(lines, line);
  std::vector<std::string> body;
  while (std::getline(lines, line)) body.push_back(line);
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body.back(), "]");
  // Leaves out the last two lines, the final event and "]". The final event has no comma after it,
  // or the array would not be valid JSON; with five lines, indexes 0 to 2 are checked.
  for (size_t i = 0; i + 2 < body.size(); ++i) {
    ASSERT_EQ(body[i].back(), ',') << body[i];
    EXPECT_TRUE(nlohmann::json::parse(body[i].substr(0, body[i].size() - 1)).is_object());
  }
  // Parses as it stands, which also shows that this line carries no trailing comma.
  const auto last = nlohmann::json::parse(body[body.size() - 2]);
  EXPECT_EQ(last["ph"], "M");
  EXPECT_EQ(last["name"], "process_name");

  const auto events = traceEvents(path);
  const auto spans = eventsWhere(events, "X", "flutter");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["ts"], 10);
  EXPECT_EQ(spans[0]["dur"], 20);
  EXPECT_EQ(spans[0]["pid"], 42);
  EXPECT_EQ(spans[0]["tid"], Tracer::kMainTrack);
  const auto instants = eventsWhere(events, "i", "helper");
  ASSERT_EQ(instants.size(), 1u);
  EXPECT_EQ(instants[0]["ts"], 2000);
}

TEST_F(TracerTest, ACutShortTraceStillReadsOnceClosedByTheReader) {
  // What a crash leaves: no process name, no "]". Viewers accept it; so
  // does a reader that adds the "]".
  {
    // Events go to the file as they happen in this mode, so what precedes the closing lines is
    // what an abrupt end could leave behind.
    auto tracer = open({.writeAsYouGo = true});
    tracer->complete(Tracer::kMainTrack, "a", "flutter", 0, 5, nlohmann::json::object());
    tracer->close();
  }
  std::string text = fileText(path);
  // The process name event opens the closing lines. The search text depends on "args" being the
  // first key on that line.
  const auto cut = text.find("{\"args\":{\"name\":\"veltrona-host\"}");
  ASSERT_NE(cut, std::string::npos) << text;
  text = text.substr(0, cut);  // everything before the closing lines
  ASSERT_EQ(text.substr(text.size() - 2), ",\n");
  // Takes off the trailing comma and newline, two characters, before adding the bracket.
  auto json = nlohmann::json::parse(text.substr(0, text.size() - 2) + "]", nullptr, false);
  ASSERT_TRUE(json.is_array());
  EXPECT_EQ(eventsWhere(json, "X").size(), 1u);
}

TEST_F(TracerTest, SpansThatOverlapWithoutNestingGoToTheNextLane) {
  auto tracer = open();
  const int64_t track = tracer->newTrack("helper connection 1");
  // A span is reported when it ends, so the inner one arrives before the one that encloses it.
  // 20–40 lies within 0–100 and both stay on the first lane.
  tracer->complete(track, "nested", "helper", 20, 40, nlohmann::json::object());
  tracer->complete(track, "outer", "helper", 0, 100, nlohmann::json::object());
  // 50–150 starts inside "outer" and ends after it, so it moves up one lane. The next span,
  // 90–160, crosses both "outer" and this one and moves up two. "after" touches none of them and
  // returns to the first lane.
  tracer->complete(track, "crossing", "helper", 50, 150, nlohmann::json::object());
  tracer->complete(track, "crossing too", "helper", 90, 160, nlohmann::json::object());
  tracer->complete(track, "after", "helper", 200, 210, nlohmann::json::object());
  tracer->close();

  const auto events = traceEvents(path);
  std::map<std::string, int64_t> tids;
  for (const auto& span : eventsWhere(events, "X")) tids[span["name"]] = span["tid"];
  EXPECT_EQ(tids["nested"], track);
  EXPECT_EQ(tids["outer"], track);
  EXPECT_EQ(tids["crossing"], track + 1);
  EXPECT_EQ(tids["crossing too"], track + 2);
  EXPECT_EQ(tids["after"], track);
  expectNestedPerTrack(events);
}

// A helper call blocked for minutes (an installation waiting for approval)
// still never shares a lane with a span it crosses, however many short
// spans ended on that track meanwhile.
TEST_F(TracerTest, ALongSpanNeverCrossesAnOldOneItStartedIn) {
  auto tracer = open();
  const int64_t track = tracer->newTrack("helper connection 1");
  tracer->complete(track, "early", "helper", 100, 200, nlohmann::json::object());
  constexpr int64_t kSecond = 1'000'000;
  // The short spans start at 250,000 and the last ends at 250,000,010, so the blocked span from
  // 150 to 300,000,000 encloses them all. The one it crosses is "early", 100–200, which by then is
  // a thousand spans back. A tracer that remembered only recent spans would choose the first lane
  // and break the nesting.
  for (int64_t i = 1; i <= 1000; ++i) {
    tracer->complete(track, "short", "helper", i * kSecond / 4, i * kSecond / 4 + 10,
                     nlohmann::json::object());
  }
  tracer->complete(track, "blocked installation", "helper", 150, 300 * kSecond,
                   nlohmann::json::object());
  tracer->close();

  const auto events = traceEvents(path);
  expectNestedPerTrack(events);
  for (const auto& span : eventsWhere(events, "X")) {
    if (span["name"] == "blocked installation") {
      EXPECT_EQ(span["tid"], track + 1);
    }
  }
}

// Spans that all cross one another fill a track's lanes; the one past the
// last lane shares it, flagged, and never takes the next track's tid.
TEST_F(TracerTest, ATrackHasAThousandLanesThenFlagsTheOverflow) {
  // Room for more than one span per lane plus the lane names, so that no event is dropped and the
  // counts below hold.
  auto tracer = open({.bufferLimit = 4096});
  const int64_t first = tracer->newTrack("helper connection 1");
  const int64_t second = tracer->newTrack("helper connection 2");
  const int64_t lanes = static_cast<int64_t>(Tracer::kLanesPerTrack);
  // Runs one past the number of lanes. Span i covers i to lanes + 1 + i; with i at most lanes,
  // each one starts before any other has ended and they all end at different times, so every pair
  // crosses.
  for (int64_t i = 0; i <= lanes; ++i) {
    tracer->complete(first, "crossing " + std::to_string(i), "helper", i, lanes + 1 + i,
                     {{"n", i}});
  }
  tracer->complete(second, "on the second track", "helper", 0, 1, nlohmann::json::object());
  tracer->close();

  const auto events = traceEvents(path);
  std::map<int64_t, int> spansPerTid;
  for (const auto& span : eventsWhere(events, "X")) {
    const int64_t tid = span["tid"];
    ++spansPerTid[tid];
    if (span["name"] == "on the second track") {
      EXPECT_EQ(tid, second);
      continue;
    }
    EXPECT_GE(tid, first);
    // Even the span that found no free lane must stay below the second track's first tid.
    EXPECT_LT(tid, second) << span.dump();
    // n is the loop index, so the one span with n equal to lanes is the one that came after all
    // lanes were taken. The others must not carry the overflow key at all.
    const bool last = span["args"]["n"] == lanes;
    EXPECT_EQ(span["args"].contains("overflow"), last) << span.dump();
    if (last) {
      EXPECT_EQ(span["args"]["overflow"], true);
    }
  }
  EXPECT_EQ(spansPerTid[first + lanes - 1], 2) << "the overflow shares the last lane";
  EXPECT_EQ(spansPerTid[first + lanes - 2], 1);
  // Each tid is named once, and the second track keeps its own name.
  std::map<int64_t, std::vector<std::string>> names;
  for (const auto& meta : eventsWhere(events, "M")) {
    if (meta["name"] == "thread_name") names[meta["tid"]].push_back(meta["args"]["name"]);
  }
  EXPECT_THAT(names[second], ::testing::ElementsAre("helper connection 2"));
  // A lane above the first is named after its track with its number in brackets. Just one name is
  // expected here although two spans share the lane.
  EXPECT_THAT(names[first + lanes - 1],
              ::testing::ElementsAre("helper connection 1 (" + std::to_string(lanes) + ")"));
}

TEST_F(TracerTest, KeepPreviousSetsAsideOnlyANonEmptyFile) {
  const std::string previous = path + ".1";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool setAside;
  };
  const auto write = [](const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  };
  const std::vector<Case> cases = {
      {"non-empty, an older .1 there", [&] { write(path, "[\nnew"); write(previous, "old"); }, true},
      {"empty", [&] { write(path, ""); }, false},
      {"missing", [] {}, false},
      {"a directory", [&] { fs::create_directory(path); }, false},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left; remove_all also copes with the directory one of them
    // creates.
    fs::remove_all(path);
    fs::remove_all(previous);
    c.prepare();
    const bool wasThere = fs::exists(path);
    // Having nothing to set aside is not an error, so no case reports one.
    EXPECT_EQ(Tracer::keepPrevious(path), std::nullopt) << c.name;
    // The first case also shows that an older ".1" file is replaced. A missing file reads as empty
    // text, which makes the comparison false as the other cases expect.
    EXPECT_EQ(fileText(previous) == "[\nnew", c.setAside) << c.name;
    // After a successful set-aside the path is free; an empty file or a directory stays where it
    // was.
    EXPECT_EQ(fs::exists(path), wasThere && !c.setAside) << c.name;
  }
  fs::remove_all(path);
}

TEST_F(TracerTest, EventsBeyondTheBufferAreDroppedAndCounted) {
  // With writeAsYouGo off, events stay in the buffer until close, so the limit is really reached.
  auto tracer = open({.bufferLimit = 4, .writeAsYouGo = false});
  // The main track's name takes one place.
  for (int i = 0; i < 10; ++i) {
    tracer->complete(Tracer::kMainTrack, "call " + std::to_string(i), "flutter", i, i + 1,
                     nlohmann::json::object());
  }
  // Four places less one for the track's name leave three spans; the other seven of the ten are
  // dropped.
  EXPECT_EQ(tracer->dropped(), 7u);
  tracer->close();

  const auto events = traceEvents(path);
  EXPECT_EQ(eventsWhere(events, "X").size(), 3u);
  const auto dropped = eventsWhere(events, "i", "trace");
  // The report of the loss, like the closing lines, still reaches the file although the buffer was
  // full.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["name"], "dropped");
  EXPECT_EQ(dropped[0]["args"]["count"], 7);
}

TEST_F(TracerTest, NothingIsWrittenAfterClose) {
  auto tracer = open();
  tracer->close();
  // A late event is ignored and the second close does nothing more: had either added text after
  // "]", the file would no longer parse as one array.
  tracer->complete(Tracer::kMainTrack, "late", "flutter", 0, 1, nlohmann::json::object());
  tracer->close();
  EXPECT_TRUE(eventsWhere(traceEvents(path), "X").empty());
}

TEST(TraceFileTest, AnUnwritablePathIsReported) {
  auto opened = Tracer::open("/nonexistent-dir/trace.json", {});
  // Failure to open comes back as the string alternative and not as an exception, and the message
  // names the path.
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_THAT(std::get<std::string>(opened), ::testing::HasSubstr("/nonexistent-dir/trace.json"));
}

// ---- Credentials

struct RedactionCase {
  // The name becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores. The written value is already converted when the case is built, so the test body
  // has only to compare.
  std::string name;
  nlohmann::json written;
  nlohmann::json expected;
};

class RedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTest, CredentialsAreReplaced) {
  EXPECT_EQ(GetParam().written, GetParam().expected);
}

const std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Maps are redacted by key at any depth, even when the value is null, while setToken's list is
// redacted by position. Bytes that parse as JSON are treated like a map. Bytes that do not are
// reduced to their length, since a credential in them could not be located: "token=t-1" becomes a
// count of 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactionTest,
    ::testing::Values(
        RedactionCase{
            "FlutterArguments",
            platform::traceArguments(EncodableMap{{"app", "a"}, {"uid", "u-1"}, {"token", "t-1"}}),
            {{"app", "a"}, {"uid", "<redacted>"}, {"token", "<redacted>"}}},
        RedactionCase{"NestedAndNull",
                      platform::traceArguments(EncodableList{
                          EncodableMap{{"inner", EncodableMap{{"token", EncodableValue()}}}}}),
                      nlohmann::json::array({{{"inner", {{"token", "<redacted>"}}}}})},
        RedactionCase{
            "SetTokenOperation",
            helperTraceArguments("setToken:app:uid:token:device:version:completion:",
                                           {"/core.dylib", "app", "u-1", "t-1", "dev", "1.0"}),
            {"/core.dylib", "app", "<redacted>", "<redacted>", "dev", "1.0"}},
        RedactionCase{
            "OtherOperationsKeepTheirArguments",
            helperTraceArguments("setForce:state:completion:", {"/core.dylib", "on"}),
            {"/core.dylib", "on"}},
        RedactionCase{
            "ExtensionMessage",
            platform::traceArguments(EncodableValue(
                bytesOf(R"({"cmd": "settoken", "app":"a", "uid":"u-1", "token":"t-1"})"))),
            {{"cmd", "settoken"}, {"app", "a"}, {"uid", "<redacted>"}, {"token", "<redacted>"}}},
        RedactionCase{"UnreadableBytesAreOnlyCounted",
                      platform::traceArguments(EncodableValue(bytesOf("token=t-1"))),
                      {{"bytes", 9}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlt::test
