#pragma once
// Registers the platform plugins with the engine, in a fixed order, each
// under its class name.

#include <memory>

#include "app/plugins/app_links_plugin.h"
#include "platform/flutter/flutter_plugin.h"
#include "platform/host_services.h"

namespace vlt {

struct PlatformPluginKind {
  const char* className;  // also the registrar key
  const char* kind;
};

// In registration order; app links first, the in-app web view last.
inline constexpr PlatformPluginKind kPlatformPlugins[] = {
    {"AppLinksPlugin", "app links"},
    {"ConnectivityPlugin", "network connectivity"},
    {"DeviceInformationPlugin", "device information"},
    {"AnalyticsPlugin", "analytics"},
    {"ServicesCorePlugin", "analytics and push-messaging core"},
    {"PushMessagingPlugin", "push messaging"},
    {"LocalNotificationsPlugin", "local notifications"},
    {"SecureStoragePlugin", "secure storage"},
    {"PackageInformationPlugin", "package information"},
    {"StandardPathsPlugin", "path provider"},
    {"ScreenInformationPlugin", "screen information"},
    {"SharingPlugin", "share"},
    {"KeyValuePreferencesPlugin", "key-value preferences"},
    {"SQLiteDatabasePlugin", "SQLite database"},
    {"TrayMenuPlugin", "tray menu"},
    {"LinkOpenerPlugin", "URL launcher"},
    {"WindowControlPlugin", "window manager"},
    {"InAppWebViewPlugin", "in-app web view"},
};

// `appLinks` is the run's shared app-links instance.
void registerGeneratedPlugins(platform::FlutterPluginRegistry& registry,
                              const std::shared_ptr<AppLinksPlugin>& appLinks);

// Every plugin of the run, in order: the platform plugins, then VPNPlugin,
// then InAppUpdate, each of the last two under a registrar key equal to its
// channel name. The main window, the tests and the benchmarks all register
// through here. REQUIRES: the services outlive the plugins.
void registerPlugins(platform::FlutterPluginRegistry& registry,
                     const platform::HostServices& services,
                     const std::shared_ptr<AppLinksPlugin>& appLinks);

}  // namespace vlt
