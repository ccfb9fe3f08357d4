#pragma once
// Reading a trace file back for assertions.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace vlt::test {

inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The events of a finished trace; the file must be one JSON array.
inline nlohmann::json traceEvents(const std::string& path) {
  auto json = nlohmann::json::parse(fileText(path), nullptr, false);
  EXPECT_TRUE(json.is_array()) << fileText(path);
  return json.is_array() ? json : nlohmann::json::array();
}

inline std::vector<nlohmann::json> eventsWhere(const nlohmann::json& events,
                                               const std::string& phase,
                                               const std::string& category = {}) {
  std::vector<nlohmann::json> found;
  for (const auto& event : events) {
    if (event.value("ph", "") != phase) continue;
    if (!category.empty() && event.value("cat", "") != category) continue;
    found.push_back(event);
  }
  return found;
}

// Every two complete events on one tid either do not overlap or nest.
inline void expectNestedPerTrack(const nlohmann::json& events) {
  const auto spans = eventsWhere(events, "X");
  for (size_t i = 0; i < spans.size(); ++i) {
    for (size_t j = i + 1; j < spans.size(); ++j) {
      const auto& a = spans[i];
      const auto& b = spans[j];
      if (a["tid"] != b["tid"]) continue;
      const int64_t as = a["ts"], ae = as + a["dur"].get<int64_t>();
      const int64_t bs = b["ts"], be = bs + b["dur"].get<int64_t>();
      const bool overlap = as < be && bs < ae;
      const bool nested = (as <= bs && be <= ae) || (bs <= as && ae <= be);
      EXPECT_TRUE(!overlap || nested) << a.dump() << "\n" << b.dump();
    }
  }
}

}  // namespace vlt::test
