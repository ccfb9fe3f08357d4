#pragma once
// What the command lines of the host, vltctl, the helper and the extension
// share: --version prints the program's name, version and build; --help
// prints the usage; a usage error is one line on standard error that points
// to --help, and exit status 2. Header-only, so that the helper, which links
// none of the platform library, can use it too.

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

namespace vlt::platform {

inline constexpr int kUsageErrorStatus = 2;

// "NAME VERSION (build BUILD)".
inline std::string versionLine(const std::string& name, const std::string& version,
                               const std::string& build) {
  return name + " " + version + " (build " + build + ")";
}

// Writes "PROGRAM: MESSAGE (see PROGRAM --help)" as one line on standard
// error and returns the usage error status.
inline int reportUsageError(const std::string& program, std::string message) {
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  std::cerr << program << ": " << message << " (see " << program << " --help)" << std::endl;
  return kUsageErrorStatus;
}

// Adds --version answering `version` (see versionLine), then parses. Returns
// the status to exit with when the program must end here: 0 after --help or
// --version (printed on standard output), 2 after a usage error. Absent
// when the program goes on.
inline std::optional<int> parseCommandLine(CLI::App& app, const std::string& version, int argc,
                                           char** argv) {
  app.set_version_flag("--version", version, "Print the program's name, version and build");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help or --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return reportUsageError(app.get_name(), e.what());
  }
  return std::nullopt;
}

}  // namespace vlt::platform
