#pragma once
// The application's entry: loads the main nib and runs the main loop.

#include <optional>
#include <string>

#include "platform/appkit/nib.h"
#include "platform/appkit/ns_application.h"
#include "platform/flutter/binary_messenger.h"
#include "platform/host_services.h"

namespace vlt::platform {

// Everything one run of the application is built from. Every reference must
// outlive the run (and the objects the nib creates, which the application
// keeps).
struct ApplicationEnvironment {
  HostServices services;
  // The engine's messenger: the Flutter side of every channel.
  BinaryMessenger& engine;
  // NSApp. Events from outside (reopen, user activities) go through it.
  NSApplication& application;
  // The classes the main nib may name.
  const NibClassRegistry& classes;
  // The bundle's resources directory (Contents/Resources), where
  // "<NSMainNibFile>.nib" lives.
  std::string resourcesPath;
  // The main loop that NSApplicationMain runs.
  MainLoop mainLoop;
};

// Loads the nib that the Info.plist's "NSMainNibFile" names: creates its
// delegate and windows through env.classes, adds the windows to the
// application with the nib's titles, makes the delegate the application's
// delegate, calls awakeFromNib on every window in nib order, then shows the
// windows marked visible at launch. Returns why it could not (no nib named,
// unreadable or malformed nib, unknown class); then nothing was created.
// REQUIRES: main thread; called once per application.
std::optional<std::string> loadMainNib(ApplicationEnvironment& env);

// Loads the main nib, then runs env.mainLoop until it returns, and returns 0.
// When the nib cannot be loaded it writes one line to standard error and
// returns 1 without running the loop. `argc` and `argv` are the process's,
// unchanged; the host reads its options itself.
int NSApplicationMain(int argc, char** argv, ApplicationEnvironment& env);

}  // namespace vlt::platform
