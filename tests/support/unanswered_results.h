#pragma once
// Results dropped unanswered. Every test binary fails the test that drops
// one (tests/support/environment); a test that drops results on purpose
// records them here instead and checks what it dropped.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/flutter/flutter_types.h"

namespace vlt::test {

// Fails the running test: a result of `method` on `channel` was dropped
// unanswered.
void failOnUnansweredResult(const std::string& channel, const std::string& method);

// While it lives, dropped results are recorded, not failures.
class ExpectUnansweredResults {
 public:
  ExpectUnansweredResults();
  ~ExpectUnansweredResults();
  ExpectUnansweredResults(const ExpectUnansweredResults&) = delete;
  ExpectUnansweredResults& operator=(const ExpectUnansweredResults&) = delete;

  // (channel, method) of each result dropped so far, in order.
  std::vector<std::pair<std::string, std::string>> dropped() const;

 private:
  struct Record {
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> dropped;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  platform::UnansweredResultObserver previous_;
};

}  // namespace vlt::test
