// veltrona-host: builds the real platform services, serves the Flutter side
// over its socket and runs the application until SIGINT or SIGTERM.
//
// A second launch while an instance serves the same Flutter socket hands that
// instance a reopen request (or a link) and exits.

#include <signal.h>

#include <asio/signal_set.hpp>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/application_classes.h"
#include "platform/appkit/application_main.h"
#include "platform/appkit/nib.h"
#include "platform/appkit/ns_application.h"
#include "platform/appkit/ns_user_activity.h"
#include "platform/authorization/system_security.h"
#include "platform/control/control_protocol.h"
#include "platform/control/control_server.h"
#include "platform/control/hand_off.h"
#include "platform/core/core_library.h"
#include "platform/dispatch/asio_main_queue.h"
#include "platform/flutter/socket_messenger.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/foundation/plist_bundle.h"
#include "platform/foundation/process_info.h"
#include "platform/network_extension/preferences_tunnel_store.h"
#include "platform/notification/notification_center.h"
#include "platform/xpc/socket_xpc_connection.h"

namespace {

using namespace vlt::platform;

struct CommandLine {
  std::string systemRoot;
  std::string flutterSocket;
  std::optional<std::string> authorization;
  std::optional<std::string> activityUrl;
};

int run(const CommandLine& options, int argc, char** argv) {
  // A peer that goes away mid-write must not end the host.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string flutterSocket =
      options.flutterSocket.empty() ? defaultFlutterSocketPath() : options.flutterSocket;
  const std::string controlPath = controlSocketPath(flutterSocket);

  std::string why;
  const std::optional<bool> handedOff =
      handOffToRunningInstance(controlPath, options.activityUrl, &why);
  if (handedOff == true) return 0;
  if (!handedOff) {
    // An instance is there but did not take the request: starting a second
    // one would only fight it for the socket.
    std::cerr << "veltrona-host: the running instance did not take the request: " << why << "\n";
    return 1;
  }

  auto policy = resolveAuthorizationPolicy(options.authorization);
  if (auto* error = std::get_if<std::string>(&policy)) {
    std::cerr << "veltrona-host: " << *error << "\n";
    return 2;
  }

  const std::string systemRoot = resolveSystemRoot(options.systemRoot);
  if (auto problem = systemRootProblem(systemRoot)) {
    std::cerr << "veltrona-host: " << *problem << "\n";
    return 2;
  }
  makeDirectories(systemRoot + "/var/log", 0700);

  AsioMainQueue mainQueue;
  PlistBundle bundle = PlistBundle::mainBundle();
  if (!bundle.hasInfoDictionary()) {
    std::cerr << "veltrona-host: no Info.plist in " << bundle.bundlePath() << "\n";
    return 1;
  }
  DiskFileManager files(systemRoot);
  ProcessStandardOutput standardOutput;
  FileSystemLog systemLog(systemRoot + "/var/log/system.log", "veltrona-host");
  RealProcessInfo processInfo;
  RealDynamicLoader dynamicLoader;
  LinkedCoreLibrary coreLibrary;
  SocketXPCConnectionFactory xpc(systemRoot);
  SystemSecurity security(std::get<AuthorizationPolicy>(policy), bundle.bundlePath(), files);
  LocalNotificationCenter notificationCenter;
  PreferencesTunnelProviderStore tunnelStore(PreferencesTunnelProviderStore::optionsFor(bundle, files),
                                             notificationCenter);

  HostServices services{mainQueue,     bundle,         files,       standardOutput,
                        systemLog,     processInfo,    dynamicLoader, coreLibrary,
                        xpc,           security,       tunnelStore, notificationCenter};

  SocketMessenger engine(mainQueue.context());
  if (auto error = engine.start(flutterSocket)) {
    std::cerr << "veltrona-host: cannot serve " << flutterSocket << ": " << *error << "\n";
    return 1;
  }

  NSApplication application;
  auto control = ControlServer::listen(mainQueue.context(), controlPath,
                                       applicationControlHandlers(application));
  if (auto* error = std::get_if<std::string>(&control)) {
    std::cerr << "veltrona-host: no second-launch requests: " << *error << "\n";
  }

  asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& error, int) {
    if (!error) mainQueue.stop();
  });

  // A link given to a first launch reaches the delegate once the nib is loaded.
  if (options.activityUrl) {
    if (auto url = NSURL::URLWithString(*options.activityUrl)) {
      mainQueue.post([&application, url = *url] {
        application.continueUserActivity(NSUserActivity{NSUserActivityTypeBrowsingWeb, url});
      });
    }
  }

  NibClassRegistry classes;
  vlt::registerApplicationClasses(classes);
  ApplicationEnvironment environment{services,
                                     engine,
                                     application,
                                     classes,
                                     bundle.bundlePath() + "/Contents/Resources",
                                     MainLoop{[&] { mainQueue.run(); }, [&] { mainQueue.stop(); }}};
  const int status = NSApplicationMain(argc, argv, environment);
  engine.stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Veltrona host: serves the Flutter side and drives the VPN", "veltrona-host"};
  CommandLine options;
  cli.add_option("--system-root", options.systemRoot,
                 "Directory under which the host's system paths live");
  cli.add_option("--flutter-socket", options.flutterSocket, "Unix socket of the Flutter side");
  cli.add_option("--authorization", options.authorization,
                 "Administrator approval: allow, deny, cancel or prompt");
  cli.add_option("--activity-url", options.activityUrl,
                 "Hand this link to the running instance and exit");
  CLI11_PARSE(cli, argc, argv);
  return run(options, argc, argv);
}
