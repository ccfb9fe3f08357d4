// Linked into every test binary: a result dropped unanswered fails the test
// that dropped it, so that no test hides a call the Flutter side would wait
// on forever.

#include <gtest/gtest.h>

#include "platform/flutter/flutter_types.h"
#include "support/unanswered_results.h"

namespace {

class FailUnansweredResults : public ::testing::Environment {
 public:
  void SetUp() override { vlt::platform::setUnansweredResultObserver(vlt::test::failOnUnansweredResult); }
  void TearDown() override { vlt::platform::setUnansweredResultObserver({}); }
};

[[maybe_unused]] ::testing::Environment* const failUnansweredResults =
    ::testing::AddGlobalTestEnvironment(new FailUnansweredResults);

}  // namespace
