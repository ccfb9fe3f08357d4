// vltctl run as a process against an in-process host serving a channel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/flutter/method_channel.h"
#include "platform/flutter/socket_messenger.h"
#include "platform/posix/child_spawn.h"
#include "support/names.h"

namespace vlt::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kVltctl;
using test::kVpnChannel;

// `pid` and the parent's read ends of the child's standard output and error, -1 until spawn()
// fills them in. finish() closes both descriptors and reaps the process, so a Child must not be
// used after it.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// `input`, when given, is the file standard input reads.
Child spawn(const std::vector<std::string>& args, const std::string& input = "") {
  int out[2], err[2];
  // Close-on-exec keeps these four descriptors from leaking into programs started by exec. A stray
  // copy of a write end held by another process would delay the end of file that readUntil() waits
  // for. The child gets its ends only as descriptors 1 and 2, through the request.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  SpawnRequest request{kVltctl, args};
  request.descriptors = {ChildDescriptor::from(1, out[1]), ChildDescriptor::from(2, err[1])};
  // An empty `input` means that no file was given, so the request then says nothing about
  // descriptor 0.
  if (!input.empty()) request.descriptors.push_back(ChildDescriptor::file(0, input, O_RDONLY));
  Child child;
  const Spawned spawned = spawnChild(request);
  EXPECT_TRUE(spawned.started()) << std::strerror(spawned.error);
  child.pid = spawned.pid;
  // The parent has to drop its own write ends. While it held them, the pipes would not report end
  // of file after the child exits, and finish() would wait out the full bound on each one.
  close(out[1]);
  close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Reads from `fd` until `done(text)` or end of file, within a generous bound.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd poller{fd, POLLIN, 0};
    // Waiting at most 100 ms at a time gets the deadline checked again even when the child stays
    // silent. A timeout and an interrupted poll both just go round again. A closed pipe makes poll
    // return a positive count, and the read below then yields 0 and ends the loop.
    if (poll(&poller, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Collects everything a child prints, then its exit status. Standard output is read to its end
// first, and what the child writes to standard error meanwhile waits in that pipe. The predicate
// is never met, so reading normally stops when the child exits and its write ends close.
Finished finish(Child child) {
  Finished result;
  auto never = [](const std::string&) { return false; };
  result.out = readUntil(child.out, never);
  result.err = readUntil(child.err, never);
  close(child.out);
  close(child.err);
  int status = 0;
  // Reaps the child so that it does not stay behind as a zombie. This call has no time limit of
  // its own, so the process must be ending by now.
  waitpid(child.pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1, which cannot be mistaken for
  // a real exit status of 0 to 255.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The kind of each value, as the codec carries it: "int32", "map{a: text}".
std::string kinds(const EncodableValue& value) {
  // Indexed by the position of the value's alternative, so the 13 names must stay in the order in
  // which EncodableValue declares its alternatives. A new alternative needs its name at the same
  // position. The cases below depend on the difference between widths: 443 is int32, while
  // 5000000000 exceeds 2147483647 and is int64.
  static const char* const names[] = {"null",   "bool",      "int32",     "int64",
                                      "double", "text",      "bytes",     "int32s",
                                      "int64s", "float32s",  "float64s",  "list",
                                      "map"};
  std::string text = names[value.index()];
  if (const auto* list = value.asList()) {
    text += "[";
    // Elements are separated by one space and nested values recurse: [1, "a", [false]] gives
    // "list[int32 text list[bool]]".
    for (size_t i = 0; i < list->size(); ++i) text += (i ? " " : "") + kinds((*list)[i]);
    text += "]";
  } else if (const auto* map = value.asMap()) {
    text += "{";
    for (size_t i = 0; i < map->entries.size(); ++i) {
      const auto& [key, element] = map->entries[i];
      // A text key prints as itself, since the cases name their keys, and a key of another type
      // prints as its kind. Entries are written in stored order, so the expected strings also
      // check that the order survived the trip.
      text += (i ? ", " : "") + (key.asString() ? *key.asString() : kinds(key)) + ": " + kinds(element);
    }
    text += "}";
  }
  return text;
}

// A host whose loop runs on a thread of its own: that thread is its main thread.
class VltctlTest : public ::testing::Test {
 protected:
  // Runs `task` on the host's loop and returns its result.
  template <typename F>
  auto onLoop(F task) {
    // The posted handler holds `packaged` by reference, which works because this function does not
    // return before the future is ready. Call it from the test's thread only: on the loop's own
    // thread it would wait for a task that cannot start. An exception thrown by `task` comes out
    // of get().
    std::packaged_task<decltype(task())()> packaged(std::move(task));
    auto future = packaged.get_future();
    asio::post(context_, [&packaged] { packaged(); });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kVltctl)) << "build the vltctl target";
    // mkdtemp() writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vlt-vltctl-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    path_ = dir_ + "/flutter.sock";
    // start() gives back something that is true on failure. The messenger and the channel are set
    // up here before the loop's thread exists, so no locking is needed; afterwards the tests reach
    // the messenger through onLoop().
    ASSERT_FALSE(messenger_.start(path_));
    channel_.setMethodCallHandler([this](const FlutterMethodCall& call, FlutterResult result) {
      answer(call, std::move(result));
    });
    // run() would return at once if the loop had nothing to do. `work_` keeps it going between
    // calls until TearDown() releases it.
    loop_ = std::thread([this] { context_.run(); });
  }

  // The order matters. Held results are answered and the messenger is stopped on the loop's thread
  // while it still runs, then the loop is let go and joined, and only then is the directory with
  // the socket removed.
  void TearDown() override {
    onLoop([this] {
      // vltctl gave up on them long ago; still, every call gets its answer.
      for (auto& result : held_) std::move(result)(EncodableValue());
      held_.clear();
      messenger_.stop();
    });
    // Without the guard run() returns once no work is left. Joining before this reset would block
    // forever.
    work_.reset();
    loop_.join();
    fs::remove_all(dir_);
  }

  // Runs on the loop's thread and picks the reply by method name alone. Each path either calls
  // `result` once, as an rvalue that gives it up, or stores it for later. A name not listed here,
  // such as "nothing" in the cases, ends in the not implemented reply.
  void answer(const FlutterMethodCall& call, FlutterResult result) {
    const std::string& m = call.method;
    if (m == "null") return std::move(result)(EncodableValue());
    if (m == "yes") return std::move(result)(EncodableValue(true));
    if (m == "no") return std::move(result)(EncodableValue(false));
    // The two escaped bytes are one UTF-8 character, so the cases also show that text beyond ASCII
    // reaches the output unescaped, in plain and in JSON form.
    if (m == "text") return std::move(result)(EncodableValue("1.4.0 (140) \xc3\xbc"));
    if (m == "number") return std::move(result)(EncodableValue(int32_t{42}));
    // The description is made on the host's side and returned as text. What vltctl prints is
    // therefore what the host decoded, not vltctl's own view of its arguments.
    if (m == "echo") return std::move(result)(EncodableValue(describe(call.arguments)));
    if (m == "kinds") return std::move(result)(EncodableValue(kinds(call.arguments)));
    // Counts bytes, and gives 0 for arguments that are not text. A 300000-byte argument can so be
    // checked by a short number instead of by printing it back.
    if (m == "length") {
      const auto* text = call.arguments.asString();
      return std::move(result)(EncodableValue(static_cast<int64_t>(text ? text->size() : 0)));
    }
    if (m == "fail") {
      return std::move(result)(
          FlutterError{"xpc_connection_error", std::string("Helper connection error. x"), {}});
    }
    if (m == "fail_details") {
      return std::move(result)(FlutterError{"INSTALL_FAILED", std::nullopt, "detail"});
    }
    // Keeping the result leaves the call open, so vltctl has to run into its own timeout.
    // TearDown() answers it later.
    if (m == "never") {
      held_.push_back(std::move(result));
      return;
    }
    std::move(result)(FlutterMethodNotImplemented);
  }

  // Puts the fixture's socket in front, so a case lists only what follows it. Further options such
  // as --json then come after --socket.
  std::vector<std::string> args(std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"--socket", path_});
    return rest;
  }

  // Members are destroyed in reverse order, so the context must stay declared ahead of the guard,
  // messenger and channel that are built on it. `held_` comes after the messenger and so goes
  // before it.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  SocketMessenger messenger_{context_};
  FlutterMethodChannel channel_{kVpnChannel, messenger_};
  std::vector<FlutterResult> held_;
  std::thread loop_;
  std::string dir_;
  std::string path_;
};

// `name` becomes part of the test's name, so it may hold only letters, digits and underscores and
// must be unique within its suite. `out` leaves out the final newline, which the test adds.
struct CallCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
};

class VltctlCall : public VltctlTest, public ::testing::WithParamInterface<CallCase> {};

// The whole of standard output must match, with exactly one newline at the end. Standard error is
// shown only when the status is wrong.
TEST_P(VltctlCall, PrintsTheAnswer) {
  auto result = finish(spawn(args(GetParam().args)));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, GetParam().out + "\n");
}

// Plain error answers read "error CODE: MESSAGE (DETAILS)", with null for a missing part. A pair
// splits at its first equals sign, so url=a=b gives the value "a=b"; dns= gives an empty text, and
// ipv6Enable=null gives a null, not the word. A channel without a handler prints the same as a
// method the host does not know.
INSTANTIATE_TEST_SUITE_P(
    Answers, VltctlCall,
    ::testing::Values(
        CallCase{"null", {kVpnChannel, "null"}, "null"},
        CallCase{"true", {kVpnChannel, "yes"}, "true"},
        CallCase{"false", {kVpnChannel, "no"}, "false"},
        CallCase{"text", {kVpnChannel, "text"}, "1.4.0 (140) \xc3\xbc"},
        CallCase{"number", {kVpnChannel, "number"}, "42"},
        CallCase{"error",
                 {kVpnChannel, "fail"},
                 "error xpc_connection_error: Helper connection error. x (null)"},
        CallCase{"error_without_message",
                 {kVpnChannel, "fail_details"},
                 "error INSTALL_FAILED: null (detail)"},
        CallCase{"not_implemented", {kVpnChannel, "nothing"}, "not implemented"},
        CallCase{"unserved_channel", {"nobody/here", "x"}, "not implemented"},
        CallCase{"no_arguments_is_null", {kVpnChannel, "echo"}, "null"},
        CallCase{"arguments_map_in_order",
                 {kVpnChannel, "echo", "tlsMode=1", "dns=", "ipv6Enable=null", "url=a=b"},
                 "{\"tlsMode\": \"1\", \"dns\": \"\", \"ipv6Enable\": null, \"url\": \"a=b\"}"},
        CallCase{"json_result",
                 {"--json", kVpnChannel, "text"},
                 "{\"result\":\"1.4.0 (140) \xc3\xbc\"}"},
        CallCase{"json_null", {"--json", kVpnChannel, "null"}, "{\"result\":null}"},
        CallCase{"json_error",
                 {"--json", kVpnChannel, "fail"},
                 "{\"error\":{\"code\":\"xpc_connection_error\",\"details\":null,"
                 "\"message\":\"Helper connection error. x\"}}"},
        CallCase{"json_not_implemented",
                 {"--json", kVpnChannel, "nothing"},
                 "{\"notImplemented\":true}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Typed arguments reach the host with their types: key=text is text,
// key:=JSON the JSON value, --args-json any value as the whole arguments.
INSTANTIATE_TEST_SUITE_P(
    Typed, VltctlCall,
    ::testing::Values(
        CallCase{"text_stays_text",
                 {kVpnChannel, "kinds", "useProxy=true", "port=443"},
                 "map{useProxy: text, port: text}"},
        CallCase{"json_scalars",
                 {kVpnChannel, "kinds", "useProxy:=true", "port:=443", "big:=5000000000",
                  "ratio:=0.5", "none:=null", "name:=\"x\""},
                 "map{useProxy: bool, port: int32, big: int64, ratio: double, none: null, "
                 "name: text}"},
        CallCase{"json_containers",
                 {kVpnChannel, "kinds", "list:=[1, \"a\", [false]]", "map:={\"b\": 1, \"a\": {}}"},
                 "map{list: list[int32 text list[bool]], map: map{b: int32, a: map{}}}"},
        CallCase{
            "json_values_as_sent",
            {kVpnChannel, "echo", "useProxy:=false", "port:=-2147483649", "x:=1e3",
             "tags:=[\"a\", null]"},
            "{\"useProxy\": false, \"port\": -2147483649, \"x\": 1000, \"tags\": [\"a\", null]}"},
        CallCase{"colon_inside_a_text_key",
                 {kVpnChannel, "echo", "a:b=c", "url=x:=y"},
                 "{\"a:b\": \"c\", \"url\": \"x:=y\"}"},
        CallCase{"args_json_text", {"--args-json", "\"just text\"", kVpnChannel, "kinds"}, "text"},
        CallCase{"args_json_list", {"--args-json", "[1, true]", kVpnChannel, "echo"}, "[1, true]"},
        CallCase{"args_json_map_keeps_order",
                 {"--args-json", "{\"tlsMode\": \"1\", \"useProxy\": true}", kVpnChannel, "kinds"},
                 "map{tlsMode: text, useProxy: bool}"},
        CallCase{"args_json_null", {"--args-json", "null", kVpnChannel, "kinds"}, "null"},
        // The host's decoder takes 64 containers, the arguments' map included.
        CallCase{"nesting_as_deep_as_the_host_takes",
                 {kVpnChannel, "echo", "n:=" + std::string(63, '[') + std::string(63, ']')},
                 "{\"n\": " + std::string(63, '[') + std::string(63, ']') + "}"},
        CallCase{"args_json_nesting_as_deep_as_the_host_takes",
                 {"--args-json", std::string(64, '[') + std::string(64, ']'), kVpnChannel, "echo"},
                 std::string(64, '[') + std::string(64, ']')}),
    [](const auto& info) { return std::string(info.param.name); });

// --fail turns error answers and not implemented into exit statuses that a
// script can test; without it every answer exits 0.
struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter. Without it
// a failing case would be listed as a dump of the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class VltctlStatus : public VltctlTest, public ::testing::WithParamInterface<StatusCase> {};

// Standard error must be empty even when the status is 3 or 4: the answer still goes to standard
// output, and the status is the only extra signal.
TEST_P(VltctlStatus, ExitsByTheKindOfAnswer) {
  auto result = finish(spawn(args(GetParam().args)));
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_EQ(result.out, GetParam().out + "\n");
  EXPECT_EQ(result.err, "");
}

// With --fail an error answer exits 3 and not implemented exits 4, while a null answer still
// counts as success. The option is also accepted after the channel and method.
INSTANTIATE_TEST_SUITE_P(
    Fail, VltctlStatus,
    ::testing::Values(
        StatusCase{"success", {"--fail", kVpnChannel, "yes"}, 0, "true"},
        StatusCase{"null", {"--fail", kVpnChannel, "null"}, 0, "null"},
        StatusCase{"error",
                   {"--fail", kVpnChannel, "fail"},
                   3,
                   "error xpc_connection_error: Helper connection error. x (null)"},
        StatusCase{
            "error_json",
            {"--fail", "--json", kVpnChannel, "fail_details"},
            3,
            "{\"error\":{\"code\":\"INSTALL_FAILED\",\"details\":\"detail\",\"message\":null}}"},
        StatusCase{"not_implemented", {kVpnChannel, "nothing", "--fail"}, 4, "not implemented"},
        StatusCase{"unserved_channel", {"--fail", "nobody/here", "x"}, 4, "not implemented"},
        StatusCase{"error_without_fail",
                   {kVpnChannel, "fail"},
                   0,
                   "error xpc_connection_error: Helper connection error. x (null)"},
        StatusCase{"not_implemented_without_fail", {kVpnChannel, "nothing"}, 0, "not implemented"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host receives the call but holds its result, so the 0.2 s limit is what ends the run. It has
// to stay well below the 20 s bound in readUntil().
TEST_F(VltctlTest, NoAnswerWithinTheTimeoutExitsOne) {
  auto result = finish(spawn(args({"--timeout", "0.2", kVpnChannel, "never"})));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("no answer within"), std::string::npos) << result.err;
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string errContains;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Needs no host, so it does not derive from VltctlTest and passes the arguments to vltctl exactly
// as each case gives them.
class VltctlFailure : public ::testing::TestWithParam<FailureCase> {};

// Nothing serves the socket "/x", and a failed connection exits 1. Status 2 in those cases
// therefore also shows that the arguments are checked before any connection is tried.
TEST_P(VltctlFailure, ExplainsInOneLine) {
  ASSERT_TRUE(fs::exists(kVltctl)) << "build the vltctl target";
  auto result = finish(spawn(GetParam().args));
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(GetParam().errContains), std::string::npos) << result.err;
}

// Depth counts the arguments' own map: 64 brackets under a key make 65 containers and fail,
// whereas --args-json takes 64 and fails at 65. The large integer is 2^64 - 1, above the signed
// 64-bit maximum of 9223372036854775807. Byte positions start at 1 and include the opening quote,
// so in "a\xff" the bad byte is number 3. Plain and typed pairs share one set of keys, which makes
// a=1 with a:=2 a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Usage, VltctlFailure,
    ::testing::Values(
        FailureCase{"no_socket", {"--socket", "/nonexistent/dir/flutter.sock", "c", "m"}, 1,
                    "(no socket)"},
        FailureCase{"missing_method", {"--socket", "/x", "c"}, 2, "CHANNEL METHOD"},
        FailureCase{"no_words", {"--socket", "/x"}, 2, "CHANNEL METHOD"},
        FailureCase{"pair_without_equals", {"--socket", "/x", "c", "m", "flag"}, 2,
                    "not key=value"},
        FailureCase{"typed_pair_without_key", {"--socket", "/x", "c", "m", ":=1"}, 2,
                    "not key=value"},
        FailureCase{"typed_value_not_json", {"--socket", "/x", "c", "m", "useProxy:=yes"}, 2,
                    "argument 'useProxy': 'yes' is not JSON"},
        FailureCase{"typed_value_two_values", {"--socket", "/x", "c", "m", "n:=1 2"}, 2, "is not JSON"},
        FailureCase{"integer_beyond_64_bits", {"--socket", "/x", "c", "m", "n:=18446744073709551615"},
                    2, "does not fit in 64 bits"},
        FailureCase{"nested_too_deep",
                    {"--socket", "/x", "c", "m", "n:=" + std::string(64, '[') + std::string(64, ']')},
                    2, "nested deeper than the host accepts"},
        FailureCase{"args_json_nested_too_deep",
                    {"--socket", "/x", "--args-json", std::string(65, '[') + std::string(65, ']'), "c", "m"},
                    2, "nested deeper than the host accepts"},
        FailureCase{"duplicate_typed_key", {"--socket", "/x", "c", "m", "a=1", "a:=2"}, 2, "twice"},
        FailureCase{"args_json_not_json", {"--socket", "/x", "--args-json", "{", "c", "m"}, 2,
                    "--args-json: '{' is not JSON"},
        FailureCase{"args_json_and_pairs", {"--socket", "/x", "--args-json", "{}", "c", "m", "a=1"}, 2,
                    "one or the other"},
        FailureCase{"listen_with_args_json", {"--socket", "/x", "--args-json", "{}", "listen"}, 2,
                    "listen takes no --args-json"},
        FailureCase{"empty_key", {"--socket", "/x", "c", "m", "=v"}, 2, "not key=value"},
        FailureCase{"duplicate_key", {"--socket", "/x", "c", "m", "a=1", "a=2"}, 2, "twice"},
        FailureCase{"bad_timeout", {"--timeout", "0", "c", "m"}, 2, "--timeout"},
        FailureCase{"unknown_subcommand", {"--socket", "/x", "stats"}, 2,
                    "'stats' is not a subcommand (log, status, doctor, listen)"},
        FailureCase{"status_after_options", {"--json", "status"}, 2, "status comes first"},
        FailureCase{"args_json_not_utf8", {"--socket", "/x", "--args-json", "\"a\xff\"", "c", "m"}, 2,
                    "--args-json: the value is not valid UTF-8 (byte 3)"},
        FailureCase{"typed_value_not_utf8", {"--socket", "/x", "c", "m", "k:=\"\xc3\""}, 2,
                    "argument 'k': the value is not valid UTF-8 (byte 2)"},
        FailureCase{"args_json_file_missing",
                    {"--socket", "/x", "--args-json", "@/nonexistent/args.json", "c", "m"}, 2,
                    "--args-json @/nonexistent/args.json: cannot read it: No such file or directory"},
        FailureCase{"unknown_option", {"--bogus", "c", "m"}, 2, "--bogus"}),
    [](const auto& info) { return std::string(info.param.name); });

// --help shows every form: the call, listen and each subcommand.
TEST(VltctlHelp, ListsEverySubcommand) {
  ASSERT_TRUE(fs::exists(kVltctl)) << "build the vltctl target";
  auto result = finish(spawn({"--help"}));
  EXPECT_EQ(result.status, 0) << result.err;
  // Each form only has to appear somewhere in the text. Their order and the wording around them
  // are free to change.
  for (const char* form :
       {"CHANNEL METHOD [key=text | key:=JSON ... | --args-json JSON|@FILE|-]",
        "vltctl [--socket PATH] [--json] listen", "vltctl log [--system-root DIR | --system]",
        "vltctl status [--socket PATH] [--json]", "vltctl doctor [--system-root DIR | --system]"}) {
    EXPECT_NE(result.out.find(form), std::string::npos) << form << "\n" << result.out;
  }
}

// --args-json @FILE and --args-json - take the value from a file or standard
// input: one larger than the system lets a single argument be.
struct ArgsSourceCase {
  const char* name;
  bool fromInput;       // else @FILE
  std::string content;  // of the file (standard input reads it too)
  std::string method;
  int status;
  std::string out;          // on success
  std::string errContains;  // on failure; "@" stands for the file's path
};

void PrintTo(const ArgsSourceCase& c, std::ostream* out) { *out << c.name; }

class VltctlArgsSource : public VltctlTest, public ::testing::WithParamInterface<ArgsSourceCase> {};

TEST_P(VltctlArgsSource, ReadsTheValueFromAFileOrStandardInput) {
  const ArgsSourceCase& row = GetParam();
  const std::string file = dir_ + "/args.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child is started to read it.
  std::ofstream(file, std::ios::binary) << row.content;
  // The same file serves both ways: either its path follows the @, or "-" is passed and spawn()
  // opens the file as descriptor 0.
  auto result = finish(spawn(args({"--args-json", row.fromInput ? "-" : "@" + file, kVpnChannel, row.method}),
                             row.fromInput ? file : ""));
  EXPECT_EQ(result.status, row.status) << result.err;
  // Success compares the whole output, while failure looks only for a fragment of standard error.
  if (row.status == 0) {
    EXPECT_EQ(result.out, row.out + "\n");
    return;
  }
  std::string expected = row.errContains;
  // Inserts the path just after the first @, as the directory is known only at run time:
  // "--args-json @: the file" becomes "--args-json @", the path, then ": the file". Fragments for
  // standard input have no @ and stay unchanged.
  if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at + 1, 0, file);
  EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
}

// Past MAX_ARG_STRLEN (128 KiB), the most one argument may hold.
const std::string kLargeText(300'000, 'x');

// "length" returns 300000 because the quotes belong to the JSON and not to the text. The newline
// after the value in large_input is accepted, as a piped file often ends with one. An empty file
// is an error and does not stand for null. In file_not_utf8 the bad byte is the fourth, after the
// quote and "ok".
INSTANTIATE_TEST_SUITE_P(
    Sources, VltctlArgsSource,
    ::testing::Values(
        ArgsSourceCase{"large_file", false, "\"" + kLargeText + "\"", "length", 0, "300000", ""},
        ArgsSourceCase{"large_input", true, "\"" + kLargeText + "\"\n", "length", 0, "300000", ""},
        ArgsSourceCase{"map_from_input", true, "{\"useProxy\": true}", "kinds", 0,
                       "map{useProxy: bool}", ""},
        ArgsSourceCase{"file_not_utf8", false, "\"ok\xff\"", "kinds", 2, "",
                       "--args-json @: the file is not valid UTF-8 (byte 4)"},
        ArgsSourceCase{"input_not_json", true, "{", "kinds", 2, "",
                       "--args-json -: standard input is not JSON"},
        ArgsSourceCase{"empty_file", false, "", "kinds", 2, "", "--args-json @: the file is not JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VltctlTest, RefusedConnectionExitsOne) {
  // The acceptor below binds and listens, then closes at the end of its block. Closing does not
  // remove the path, so a socket file is left that nobody listens on. Connecting to it is refused,
  // unlike a path that does not exist, which gives "(no socket)".
  const std::string stale = dir_ + "/stale.sock";
  { asio::local::stream_protocol::acceptor closed(context_, stale); }
  auto result = finish(spawn({"--socket", stale, "c", "m"}));
  EXPECT_EQ(result.status, 1);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // message begins with the program's name.
  EXPECT_EQ(result.err.rfind("vltctl: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("(connection refused)"), std::string::npos) << result.err;
}

class VltctlListen : public VltctlTest, public ::testing::WithParamInterface<bool> {};

// Here the host makes the call. The test waits until vltctl is connected, sends it a method call,
// checks the reply, and then checks the line that was printed.
TEST_P(VltctlListen, PrintsHostMessagesAndAnswersNull) {
  const bool json = GetParam();
  Child child = spawn(args(json ? std::vector<std::string>{"--json", "listen"}
                                : std::vector<std::string>{"listen"}));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A message sent before vltctl has connected would not reach it. The count is read on the loop's
  // thread because the messenger is in use there.
  while (onLoop([this] { return messenger_.clientCount(); }) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // polling interval, not a timing assumption
  }
  // Carries the reply from the callback to the test's thread, where the wait below has a time
  // limit.
  std::promise<Bytes> reply;
  onLoop([&] {
    messenger_.send("app_links/messages", encodeMethodCall({"onAppLink", "veltrona://x"}),
                    [&](Bytes bytes) { reply.set_value(std::move(bytes)); });
    return 0;
  });
  auto answered = reply.get_future();
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  // A listener must answer with the encoded form of a successful null, so the host's call
  // completes.
  EXPECT_EQ(answered.get(), encodeSuccessEnvelope(EncodableValue()));

  // A listening vltctl keeps running, so reading to end of file would use up the whole bound; the
  // first newline is enough. Everything read by then is compared, so extra text before or right
  // after the line fails the test.
  const std::string line =
      readUntil(child.out, [](const std::string& text) { return text.find('\n') != text.npos; });
  EXPECT_EQ(line, json ? "{\"arguments\":\"veltrona://x\",\"channel\":\"app_links/messages\","
                         "\"method\":\"onAppLink\"}\n"
                       : "app_links/messages onAppLink \"veltrona://x\"\n");
  // The signal must come before finish(), which waits for the pipes to close and the process to
  // end. The exit status is not checked, as the test itself ends the process.
  kill(child.pid, SIGTERM);
  finish(child);
}

// The parameter is the test's `json` flag: false runs the plain form and true adds --json.
INSTANTIATE_TEST_SUITE_P(Modes, VltctlListen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "json" : "text"; });

}  // namespace
}  // namespace vlt::platform
