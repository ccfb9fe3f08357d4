/*
 * Turns results dropped unanswered into test failures, or into a list for as long as an
 * ExpectUnansweredResults has its own observer installed.
 */
#include "support/unanswered_results.h"

#include <gtest/gtest.h>

namespace vlt::test {

void failOnUnansweredResult(const std::string& channel, const std::string& method) {
  ADD_FAILURE() << "a result was dropped unanswered: "
                << (channel.empty() ? std::string("a call no channel made")
                                    : "channel " + channel + ", method \"" + method + "\"");
}

// The observer owns a share of the record, so the record stays valid for as long as the observer
// exists.
ExpectUnansweredResults::ExpectUnansweredResults()
    : previous_(platform::setUnansweredResultObserver(
          [record = record_](const std::string& channel, const std::string& method) {
            std::lock_guard lock(record->mutex);
            record->dropped.emplace_back(channel, method);
          })) {}

// Puts back what the constructor replaced, so nested recorders must end in reverse order.
ExpectUnansweredResults::~ExpectUnansweredResults() {
  platform::setUnansweredResultObserver(std::move(previous_));
}

std::vector<std::pair<std::string, std::string>> ExpectUnansweredResults::dropped() const {
  std::lock_guard lock(record_->mutex);
  return record_->dropped;
}

}  // namespace vlt::test
