/*
 * Starts the application from its main nib, then gives the main thread to its loop.
 * NSApplicationMain first calls loadMainNib, which takes the nib's name from the Info.plist, has
 * env.classes make the objects and attaches them to env.application. The loop runs only when that
 * returns nullopt; an error text goes to standard error and the exit status is 1.
 */
#include "platform/appkit/application_main.h"

#include <iostream>
#include <memory>
#include <vector>

#include "platform/dispatch/queues.h"
#include "platform/dispatch/thread_check.h"
#include "platform/foundation/bundle.h"

namespace vlt::platform {

std::optional<std::string> loadMainNib(ApplicationEnvironment& env) {
  VLT_REQUIRE_QUEUE(env.services.mainQueue);
  const auto name = env.services.bundle.infoString("NSMainNibFile");
  if (!name || name->empty()) return "the Info.plist names no main nib (NSMainNibFile)";
  // The name is joined to resourcesPath below, so a slash would let it reach another directory:
  // "../Main" would become "<resources>/../Main.nib".
  if (name->find('/') != std::string::npos) return "the main nib name \"" + *name + "\" is not a file name";
  auto loaded = loadNibFile(env.resourcesPath + "/" + *name + ".nib");
  if (auto* error = std::get_if<std::string>(&loaded)) return *error;
  const Nib& nib = std::get<Nib>(loaded);

  // Create every object first, so that a nib naming an unknown class leaves
  // the application untouched.
  std::shared_ptr<NSApplicationDelegate> delegate;
  if (!nib.delegateClass.empty()) {
    delegate = env.classes.makeDelegate(nib.delegateClass, env);
    if (!delegate) return "unknown delegate class \"" + nib.delegateClass + "\" in nib " + *name;
  }
  std::vector<std::shared_ptr<NSWindow>> windows;
  for (const NibWindow& description : nib.windows) {
    WindowInit init{description.frame, description.styleMask, NSBackingStoreType::buffered, false};
    auto window = env.classes.makeWindow(description.className, env, init);
    if (!window) return "unknown window class \"" + description.className + "\" in nib " + *name;
    window->setTitle(description.title);
    windows.push_back(std::move(window));
  }

  for (auto& window : windows) env.application.addWindow(window);
  if (delegate) env.application.setDelegate(delegate);
  // Runs after the windows are added and the delegate is set, so awakeFromNib can reach both
  // through the application.
  for (auto& window : windows) window->awakeFromNib();
  for (size_t i = 0; i < windows.size(); ++i) {
    // Index i fits both vectors because the creation loop pushed one window per description or
    // returned.
    if (nib.windows[i].visibleAtLaunch) windows[i]->makeKeyAndOrderFront(nullptr);
  }
  return std::nullopt;
}

int NSApplicationMain(int, char**, ApplicationEnvironment& env) {
  if (auto error = loadMainNib(env)) {
    std::cerr << "Unable to load the main nib: " << *error << std::endl;
    return 1;
  }
  env.application.run(env.mainLoop);
  return 0;
}

}  // namespace vlt::platform
