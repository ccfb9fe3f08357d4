/*
 * Turns a nib's plist into plain Nib values and makes the objects it names. loadNibFile reads the
 * bytes and passes them to parseNib, which calls parseWindow for each window; the first failure
 * travels back as text in place of the result. NibClassRegistry is separate from parsing: class
 * names are only checked when a caller asks it to make an object.
 */
#include "platform/appkit/nib.h"

#include "platform/foundation/plist_nodes.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace vlt::platform {
namespace {

// Accepts both number types, so a frame may say 800 or 800.0. A missing node or another type gives
// nullopt, which lets the caller report both with one message.
std::optional<double> numberOf(plist_t node) {
  if (node == nullptr) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_REAL) {
    double value = 0;
    plist_get_real_val(node, &value);
    return value;
  }
  if (plist_get_node_type(node) == PLIST_UINT) {
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<double>(value);
  }
  return std::nullopt;
}

// `index` counts from zero and serves only the error text: a second window without a class gives
// "window 1: no class name".
std::variant<NibWindow, std::string> parseWindow(plist_t node, size_t index) {
  const std::string where = "window " + std::to_string(index) + ": ";
  if (plist_get_node_type(node) != PLIST_DICT) return where + "not a dictionary";
  NibWindow window;
  auto className = plistText(plist_dict_get_item(node, "class"));
  if (!className || className->empty()) return where + "no class name";
  window.className = *className;
  // For the optional keys, absence keeps the NibWindow default, while a present value of the wrong
  // type rejects the window.
  if (plist_t title = plist_dict_get_item(node, "title")) {
    auto text = plistText(title);
    if (!text) return where + "title is not text";
    window.title = *text;
  }
  plist_t frame = plist_dict_get_item(node, "frame");
  if (frame == nullptr || plist_get_node_type(frame) != PLIST_DICT) return where + "no frame";
  // The two arrays are paired by index, so their order must match.
  double* fields[] = {&window.frame.x, &window.frame.y, &window.frame.width, &window.frame.height};
  const char* names[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto value = numberOf(plist_dict_get_item(frame, names[i]));
    // A plist real can be NaN, which would pass the negative-size test below because every
    // comparison with NaN is false.
    if (!value || !std::isfinite(*value)) return where + "frame " + names[i] + " is not a number";
    *fields[i] = *value;
  }
  if (window.frame.width < 0 || window.frame.height < 0) return where + "frame size is negative";
  if (plist_t mask = plist_dict_get_item(node, "styleMask")) {
    if (plist_get_node_type(mask) != PLIST_UINT) return where + "styleMask is not an integer";
    uint64_t value = 0;
    plist_get_uint_val(mask, &value);
    window.styleMask = value;
  }
  if (plist_t visible = plist_dict_get_item(node, "visibleAtLaunch")) {
    if (plist_get_node_type(visible) != PLIST_BOOLEAN) return where + "visibleAtLaunch is not a boolean";
    uint8_t value = 0;
    plist_get_bool_val(visible, &value);
    window.visibleAtLaunch = value != 0;
  }
  return window;
}

}  // namespace

std::variant<Nib, std::string> parseNib(const std::string& bytes) {
  // The nodes fetched below belong to this tree, so the guard must live until their values have
  // been copied into `nib`.
  PlistPtr guard = parseXmlPlist(bytes);
  plist_t root = guard.get();
  if (root == nullptr) return "not a plist (an XML property list is expected)";
  if (plist_get_node_type(root) != PLIST_DICT) return "not a plist dictionary";

  Nib nib;
  if (plist_t delegate = plist_dict_get_item(root, "delegate")) {
    auto name = plistText(delegate);
    if (!name || name->empty()) return "delegate is not a class name";
    nib.delegateClass = *name;
  }
  // A nib without this key is valid and simply has no windows.
  if (plist_t windows = plist_dict_get_item(root, "windows")) {
    if (plist_get_node_type(windows) != PLIST_ARRAY) return "windows is not an array";
    const uint32_t count = plist_array_get_size(windows);
    for (uint32_t i = 0; i < count; ++i) {
      auto window = parseWindow(plist_array_get_item(windows, i), i);
      // One bad window rejects the whole nib; the windows already parsed are dropped with it.
      if (auto* error = std::get_if<std::string>(&window)) return *error;
      nib.windows.push_back(std::get<NibWindow>(std::move(window)));
    }
  }
  return nib;
}

std::variant<Nib, std::string> loadNibFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto nib = parseNib(bytes.str());
  // Adds the path in front, so the reader sees for example "<path>: window 0: no frame".
  if (auto* error = std::get_if<std::string>(&nib)) return path + ": " + *error;
  return nib;
}

// Registered like any other class, so a later registerWindowClass("NSWindow", ...) replaces this
// factory.
NibClassRegistry::NibClassRegistry() {
  registerWindowClass("NSWindow", [](const ApplicationEnvironment&, const WindowInit& init) {
    return std::make_shared<NSWindow>(init.contentRect, init.styleMask, init.backing, init.defer);
  });
}

void NibClassRegistry::registerDelegateClass(const std::string& name, DelegateFactory factory) {
  delegates_[name] = std::move(factory);
}

void NibClassRegistry::registerWindowClass(const std::string& name, WindowFactory factory) {
  windows_[name] = std::move(factory);
}

std::shared_ptr<NSApplicationDelegate> NibClassRegistry::makeDelegate(
    const std::string& name, const ApplicationEnvironment& env) const {
  // Uses find because operator[] would insert an empty factory for an unknown name. A factory that
  // itself returns null looks the same to the caller as an unknown name.
  auto it = delegates_.find(name);
  return it == delegates_.end() ? nullptr : it->second(env);
}

std::shared_ptr<NSWindow> NibClassRegistry::makeWindow(const std::string& name,
                                                       const ApplicationEnvironment& env,
                                                       const WindowInit& init) const {
  auto it = windows_.find(name);
  return it == windows_.end() ? nullptr : it->second(env, init);
}

}  // namespace vlt::platform
