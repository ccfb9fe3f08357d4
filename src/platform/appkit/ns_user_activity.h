#pragma once
// URLs and the user activities that carry links to the application.

#include <optional>
#include <string>
#include <string_view>

namespace vlt::platform {

// An absolute URL. Only well-formed texts become one: a scheme and a colon,
// then printable ASCII without blanks, quotes, angle brackets or braces,
// with a percent sign only as the start of an escape (%XX).
class NSURL {
 public:
  static std::optional<NSURL> URLWithString(std::string_view text);
  const std::string& absoluteString() const { return text_; }
  bool operator==(const NSURL&) const = default;

 private:
  explicit NSURL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The activity type of a web link (a universal link opened in a browser).
inline constexpr const char* NSUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

struct NSUserActivity {
  std::string activityType;
  std::optional<NSURL> webpageURL;
};

}  // namespace vlt::platform
