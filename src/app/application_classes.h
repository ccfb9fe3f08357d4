#pragma once
// The host's classes that the main nib names.

#include "platform/appkit/nib.h"
#include "platform/dispatch/queues.h"

namespace vlt {

// Registers "AppDelegate" and "MainFlutterWindow". The objects made through
// one registry share one app-links plugin instance, the run's shared one,
// which lives on `mainQueue`. REQUIRES: *mainQueue outlives those objects.
void registerApplicationClasses(platform::NibClassRegistry& classes,
                                platform::MainQueue& mainQueue);

}  // namespace vlt
