/*
 * Turns an installation's optional error and the optional text a case expects into one assertion
 * result that explains any mismatch.
 */
#pragma once
// What an installation answered, against the text a case expects (absent:
// installed).

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "helper/vlt_xpc.h"

namespace vlt::test {

inline ::testing::AssertionResult installedOrFailedWith(const std::optional<XPCError>& error,
                                                        const std::optional<std::string>& failure) {
  if (!failure) {
    if (!error) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << error->localizedDescription();
  }
  if (!error) return ::testing::AssertionFailure() << "installed, expected: " << *failure;
  // The payload must be the whole expected text, and the kind must match too: the same text in
  // another kind of error is not the installation's own answer.
  if (error->kind != XPCError::Kind::helperInstallation || error->payload != *failure) {
    return ::testing::AssertionFailure() << "failed with \"" << error->localizedDescription()
                                         << "\", expected the installation's \"" << *failure << "\"";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vlt::test
