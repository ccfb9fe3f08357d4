#pragma once
// The host's classes that the main nib names.

#include "platform/appkit/nib.h"

namespace vlt {

// Registers "AppDelegate" and "MainFlutterWindow". The objects made through
// one registry share one app-links plugin instance, the run's shared one.
void registerApplicationClasses(platform::NibClassRegistry& classes);

}  // namespace vlt
