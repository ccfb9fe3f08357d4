#pragma once
// Nib files: the description of the objects an application starts with, and
// the registry of the classes a nib may name.
//
// A nib is a plist dictionary (XML or binary), "<name>.nib" in the bundle's
// Resources:
//   delegate  text, optional: class name of the application's delegate
//   windows   array of dictionaries, each:
//     class            text: class name of the window
//     title            text, optional (empty)
//     frame            dictionary of numbers x, y, width, height (width and
//                      height not negative)
//     styleMask        integer, optional (titled, closable, miniaturizable,
//                      resizable)
//     visibleAtLaunch  boolean, optional (false)

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/appkit/ns_application_delegate.h"
#include "platform/appkit/ns_window.h"

namespace vlt::platform {

struct ApplicationEnvironment;

struct NibWindow {
  std::string className;
  std::string title;
  NSRect frame;
  NSWindowStyleMask styleMask = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
  bool visibleAtLaunch = false;
};

struct Nib {
  std::string delegateClass;  // empty: no delegate
  std::vector<NibWindow> windows;
};

// The nib, or why the bytes are not one. Never throws.
std::variant<Nib, std::string> parseNib(const std::string& bytes);
std::variant<Nib, std::string> loadNibFile(const std::string& path);

// What a window class's factory gets: the designated initialiser's arguments.
struct WindowInit {
  NSRect contentRect;
  NSWindowStyleMask styleMask = 0;
  NSBackingStoreType backing = NSBackingStoreType::buffered;
  bool defer = false;
};

// The classes a nib can instantiate, by class name. "NSWindow" is always
// known. Factories get the environment of the run that loads the nib, which
// outlives every object they make.
class NibClassRegistry {
 public:
  using DelegateFactory =
      std::function<std::shared_ptr<NSApplicationDelegate>(const ApplicationEnvironment&)>;
  using WindowFactory =
      std::function<std::shared_ptr<NSWindow>(const ApplicationEnvironment&, const WindowInit&)>;

  NibClassRegistry();
  // A later registration under the same name replaces the earlier one.
  void registerDelegateClass(const std::string& name, DelegateFactory factory);
  void registerWindowClass(const std::string& name, WindowFactory factory);

  // nullptr when no class of that kind has the name.
  std::shared_ptr<NSApplicationDelegate> makeDelegate(const std::string& name,
                                                      const ApplicationEnvironment& env) const;
  std::shared_ptr<NSWindow> makeWindow(const std::string& name, const ApplicationEnvironment& env,
                                       const WindowInit& init) const;

 private:
  std::map<std::string, DelegateFactory> delegates_;
  std::map<std::string, WindowFactory> windows_;
};

}  // namespace vlt::platform
