// veltrona-host: builds the real platform services, serves the Flutter side
// over its socket and runs the application until SIGINT or SIGTERM.
//
// A second launch while an instance serves the same Flutter socket hands that
// instance a reopen request (or a link), says so on standard error and exits.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "app/application_classes.h"
#include "helper/helper_trace_arguments.h"
#include "helper/vlt_xpc.h"
#include "platform/appkit/application_main.h"
#include "platform/appkit/nib.h"
#include "platform/appkit/ns_application.h"
#include "platform/appkit/ns_user_activity.h"
#include "platform/authorization/system_mode_security.h"
#include "platform/authorization/system_security.h"
#include "platform/control/control_protocol.h"
#include "platform/control/control_server.h"
#include "platform/control/hand_off.h"
#include "platform/control/instance_lock.h"
#include "platform/core/core_library.h"
#include "platform/dispatch/asio_main_queue.h"
#include "platform/flutter/socket_messenger.h"
#include "platform/foundation/build_version.h"
#include "platform/foundation/command_line.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/output.h"
#include "platform/foundation/plist_bundle.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/system_mode_paths.h"
#include "platform/foundation/unix_socket.h"
#include "platform/network_extension/extension_protocol.h"
#include "platform/network_extension/preferences_tunnel_store.h"
#include "platform/notification/notification_center.h"
#include "platform/polkit/polkit_authority.h"
#include "platform/posix/termination_signals.h"
#include "platform/trace/host_diagnostics.h"
#include "platform/trace/observed_messenger.h"
#include "platform/trace/observed_xpc.h"
#include "platform/trace/tracer.h"
#include "platform/xpc/service_launch.h"
#include "platform/xpc/socket_xpc_connection.h"
#include "vpn/back_end_choice.h"

namespace {

using namespace vlt::platform;

struct CommandLine {
  bool system = false;  // system mode: the operating system's paths and services
  std::string systemRoot;
  std::string flutterSocket;
  std::optional<std::string> authorization;
  std::optional<std::string> activityUrl;
  std::optional<std::string> trace;
};

const std::string kProgram = "veltrona-host";

// How a running instance, or this launch, names where it lives: a system
// root, or system mode (an empty root).
std::string describeRoot(const std::string& root) {
  return root.empty() ? std::string("system mode") : "the system root " + root;
}

std::string hostVersionLine() {
  return vlt::platform::buildVersionLine(kProgram);
}

// One line on standard error saying what this launch handed to which
// instance, and a warning when that instance runs under another system root
// than the one this launch would have used.
void reportHandOff(const CommandLine& options, const std::optional<RunningInstance>& instance) {
  const std::string what =
      options.activityUrl ? "the link " + *options.activityUrl : std::string("a reopen request");
  const std::string who = instance ? "pid " + std::to_string(instance->pid) : "pid unknown";
  std::cerr << kProgram << ": handed " << what << " to the running instance (" << who << ")"
            << std::endl;
  if (!instance) return;  // an instance too old to say which root it uses
  const std::string ours = options.system ? std::string() : chooseSystemRoot(options.systemRoot);
  if (ours != instance->systemRoot) {
    std::cerr << kProgram << ": warning: the running instance (pid " << instance->pid
              << ") uses " << describeRoot(instance->systemRoot) << ", not "
              << (ours.empty() ? describeRoot(ours) : ours)
              << "; stop it first to use another root" << std::endl;
  }
}

int run(const CommandLine& options, int argc, char** argv) {
  // A peer that goes away mid-write must not end the host.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string flutterSocket =
      options.flutterSocket.empty() ? defaultFlutterSocketPath() : options.flutterSocket;
  const std::string controlPath = controlSocketPath(flutterSocket);
  // Checked before anything is created: a launch that cannot serve leaves
  // no lock file or directory behind.
  for (const std::string* path : {&flutterSocket, &controlPath}) {
    if (path->size() > kMaxUnixSocketPath) {
      std::cerr << "veltrona-host: the socket path " << *path << " is too long: a Unix socket path"
                << " holds at most " << kMaxUnixSocketPath << " bytes (the control socket is"
                << " --flutter-socket plus \".control\")\n";
      return 2;
    }
  }
  // System mode takes no system root at all: not even one its children
  // would find in their environment.
  if (options.system) {
    if (const char* root = std::getenv(kSystemRootVariable); root && *root) {
      std::cerr << "veltrona-host: $" << kSystemRootVariable << " (" << root
                << ") is ignored in system mode (--system)\n";
    }
    ::unsetenv(kSystemRootVariable);
  }
  // Approval in system mode is polkit's, never a policy of ours.
  auto policy = options.system ? std::variant<AuthorizationPolicy, std::string>(AuthorizationPolicy::deny)
                               : resolveAuthorizationPolicy(options.authorization);
  if (auto* error = std::get_if<std::string>(&policy)) {
    std::cerr << "veltrona-host: " << *error << "\n";
    return 2;
  }

  // Held from the check for a running instance until both sockets listen:
  // of two hosts started at once, the one that waited finds the other.
  InstanceLock startLock(instanceLockPath(flutterSocket));
  if (startLock.error()) {
    std::cerr << "veltrona-host: " << *startLock.error() << "\n";
    return 1;
  }

  std::string why;
  std::optional<RunningInstance> runningInstance;
  const std::optional<bool> handedOff = handOffToRunningInstance(
      controlPath, options.activityUrl, &why, kHandOffTimeout, &runningInstance);
  if (handedOff == true) {
    reportHandOff(options, runningInstance);
    return 0;
  }
  if (!handedOff) {
    // An instance is there but did not take the request: starting a second
    // one would only fight it for the socket.
    std::cerr << "veltrona-host: the running instance did not take the request: " << why << "\n";
    return 1;
  }

  // Empty in system mode.
  const std::string systemRoot = options.system ? std::string() : resolveSystemRoot(options.systemRoot);
  const SystemModePaths systemPaths;
  const std::string helperLabel(vlt::kHelperMachServiceName);
  if (!options.system) {
    if (auto problem = systemRootProblem(systemRoot)) {
      std::cerr << "veltrona-host: " << *problem << "\n";
      return 2;
    }
    // Said now, with its reason, rather than by every later call that needs
    // the folder.
    if (auto problem = systemRootWriteProblem(systemRoot)) {
      std::cerr << "veltrona-host: " << *problem << "\n";
      return 2;
    }
    makeDirectories(systemRoot + "/var/log", 0700);
  }

  AsioMainQueue mainQueue;
  PlistBundle bundle = PlistBundle::mainBundle();
  if (!bundle.hasInfoDictionary()) {
    std::cerr << "veltrona-host: no Info.plist in " << bundle.bundlePath() << "\n";
    return 1;
  }
  std::unique_ptr<FileManager> fileManager;
  std::unique_ptr<SystemLog> systemLogService;
  if (options.system) {
    const std::string configuration = systemModeConfigurationDirectory();
    // The user's own: nobody else reads which VPN configurations there are.
    makeDirectories(configuration, 0700);
    fileManager = std::make_unique<SystemModeFileManager>(systemPaths, helperLabel, configuration);
    systemLogService = std::make_unique<SyslogSystemLog>(kProgram);
  } else {
    fileManager = std::make_unique<DiskFileManager>(systemRoot);
    systemLogService =
        std::make_unique<FileSystemLog>(systemRoot + "/var/log/system.log", "veltrona-host");
  }
  FileManager& files = *fileManager;
  SystemLog& systemLog = *systemLogService;
  ProcessStandardOutput standardOutput;
  RealProcessInfo processInfo;
  RealDynamicLoader dynamicLoader;
  LinkedCoreLibrary coreLibrary;
  // --trace, else $VELTRONA_TRACE: a trace of the run for people to look at.
  std::unique_ptr<Tracer> tracer;
  std::optional<std::string> tracePath = options.trace;
  const char* fromEnvironment = std::getenv("VELTRONA_TRACE");
  if (!tracePath && fromEnvironment && *fromEnvironment) tracePath = fromEnvironment;
  if (tracePath) {
    // The trace of a run that crashed is the one a person needs: it stays as FILE.1.
    if (auto error = Tracer::keepPrevious(*tracePath)) {
      std::cerr << "veltrona-host: " << *error << "\n";
      return 2;
    }
    auto opened = Tracer::open(*tracePath, {});
    if (auto* error = std::get_if<std::string>(&opened)) {
      std::cerr << "veltrona-host: " << *error << "\n";
      return 2;
    }
    tracer = std::move(std::get<std::unique_ptr<Tracer>>(opened));
  }
  HostDiagnostics diagnostics(mainQueue, tracer.get());
  diagnostics.setIdentity({std::string(VELTRONA_VERSION) + " (build " + VELTRONA_BUILD + ")",
                           options.system ? "system" : "root",
                           options.system ? std::nullopt : std::optional<std::string>(systemRoot),
                           absolutePath(flutterSocket)});
  SystemBusPolkitAuthority polkit;
  std::unique_ptr<SocketXPCConnectionFactory> socketXpcService =
      options.system ? std::make_unique<SocketXPCConnectionFactory>(systemPaths, polkit, systemLog)
                     : std::make_unique<SocketXPCConnectionFactory>(systemRoot, systemLog);
  SocketXPCConnectionFactory& socketXpc = *socketXpcService;
  // The trace learns which helper arguments are credentials from the protocol's table.
  ObservedXPCConnectionFactory xpc(socketXpc, mainQueue, diagnostics,
                                   [](const std::string& selector, const EncodableList& args) {
                                     return vlt::helperTraceArguments(selector, args);
                                   });
  std::unique_ptr<Security> securityService;
  if (options.system) {
    securityService = std::make_unique<SystemModeSecurity>(
        systemLog, ApprovalSystem::real(polkit, systemPaths), helperLabel);
  } else {
    securityService = std::make_unique<SystemSecurity>(std::get<AuthorizationPolicy>(policy),
                                                       bundle.bundlePath(), files);
  }
  Security& security = *securityService;
  LocalNotificationCenter notificationCenter;
  // An extension started in system mode gets the user's own default root,
  // where its journal goes.
  auto storeOptions = PreferencesTunnelProviderStore::optionsFor(
      bundle, files, options.system ? chooseSystemRoot("") : systemRoot);
  storeOptions.systemLog = &systemLog;
  storeOptions.tracer = tracer.get();
  PreferencesTunnelProviderStore tunnelStore(std::move(storeOptions), notificationCenter);

  HostServices services{mainQueue,     bundle,         files,       standardOutput,
                        systemLog,     processInfo,    dynamicLoader, coreLibrary,
                        xpc,           security,       tunnelStore, notificationCenter,
                        &diagnostics};
  const std::string_view backEnd = vlt::backEndName(bundle, files);
  // The last status any connection of ours reported, for the status view.
  auto statusObserver = notificationCenter.addObserverForName(
      std::string(NEVPNStatusDidChangeNotification), nullptr, mainQueue,
      [&diagnostics](const Notification& note) {
        if (auto connection = std::dynamic_pointer_cast<VPNConnection>(note.object)) {
          diagnostics.vpnStatusChanged(connection->status());
        }
      });

  // Before the sockets listen: whoever sees them may signal us at once, and
  // the request then waits for the main loop instead of killing the host
  // with its sockets left behind.
  if (auto error = installTerminationSignals()) {
    std::cerr << "veltrona-host: " << *error << "\n";
    return 1;
  }
  SocketMessenger socketEngine(mainQueue.context());
  ObservedMessenger engine(socketEngine, diagnostics);
  if (auto error = socketEngine.start(flutterSocket)) {
    std::cerr << "veltrona-host: cannot serve " << flutterSocket << ": " << *error << "\n";
    return 1;
  }

  NSApplication application;
  ControlHandlers controlHandlers = applicationControlHandlers(application);
  controlHandlers.instance = RunningInstance{static_cast<int32_t>(::getpid()), systemRoot};
  const std::string helperPidFile = options.system
                                        ? systemPaths.helperPidFile(helperLabel)
                                        : servicePaths(systemRoot, helperLabel).pid;
  controlHandlers.status = [&diagnostics, backEnd, helperPidFile] {
    return diagnostics.status(std::string(backEnd), ::getpid(), helperPidFile).dump();
  };
  auto control = ControlServer::listen(mainQueue.context(), controlPath, std::move(controlHandlers));
  if (auto* error = std::get_if<std::string>(&control)) {
    std::cerr << "veltrona-host: no second-launch requests: " << *error << "\n";
  }
  startLock.release();

  // SIGINT, SIGTERM and SIGHUP stop the main loop, and cancel an approval
  // prompt that blocks it (or a connection's queue) meanwhile; the loop then
  // sees the request as soon as it runs again.
  const int terminationWatch = ::fcntl(terminationDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (terminationWatch < 0) {
    std::cerr << "veltrona-host: cannot watch the termination signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  asio::posix::stream_descriptor termination(mainQueue.context(), terminationWatch);
  termination.async_wait(asio::posix::stream_descriptor::wait_read,
                         [&](const std::error_code& error) {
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

  // Built whole first: standard error is unbuffered, and one write keeps the
  // line in one piece.
  std::ostringstream startLine;
  startLine << hostVersionLine() << ": back-end " << backEnd;
  if (options.system) {
    startLine << ", system mode";
    // Blessing installs only from the package's bundle.
    if (bundle.bundlePath() != systemPaths.bundle) {
      startLine << " (bundle " << bundle.bundlePath() << " is not " << systemPaths.bundle
                << ", the only one blessing installs from)";
    }
  } else {
    startLine << ", system root " << systemRoot;
  }
  startLine << ", Flutter socket " << absolutePath(flutterSocket);
  if (!options.system) {
    startLine << ", authorization " << authorizationPolicyName(std::get<AuthorizationPolicy>(policy));
  }
  startLine << ", pid " << ::getpid() << "\n";
  std::cerr << startLine.str() << std::flush;

  NibClassRegistry classes;
  vlt::registerApplicationClasses(classes, mainQueue);
  ApplicationEnvironment environment{services,
                                     engine,
                                     application,
                                     classes,
                                     bundle.bundlePath() + "/Contents/Resources",
                                     MainLoop{[&] { mainQueue.run(); }, [&] { mainQueue.stop(); }}};
  // How the plugins come to be: NSApplicationMain loads the main nib, whose
  // window (MainFlutterWindow) in awakeFromNib gives its Flutter view's
  // registry to the registrant (registerPlugins); that registers the
  // generated plugins, then the two channels' own, each created by its
  // factory from these services (VPNPlugin::create picks the back-end).
  const int status = NSApplicationMain(argc, argv, environment);
  // The helper connections' handlers use the main queue, the diagnostics and
  // the trace: their loops end here, while all of those still exist, and
  // nothing of theirs runs afterwards (a reply still due is dropped).
  socketXpc.stopConnections();
  socketEngine.stop();
  if (tracer) tracer->close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Veltrona host: serves the Flutter side and drives the VPN", kProgram};
  CommandLine options;
  cli.add_flag("--system", options.system,
               "System mode: the helper that systemd starts, polkit, the journal (no system root)");
  auto* systemRootOption = cli.add_option("--system-root", options.systemRoot,
                                          "Directory under which the host's system paths live")
                               ->type_name("DIR");
  cli.add_option("--flutter-socket", options.flutterSocket, "Unix socket of the Flutter side")
      ->type_name("PATH");
  auto* authorizationOption = cli.add_option("--authorization", options.authorization,
                 "Administrator approval: allow, deny, cancel or prompt")
      ->check(CLI::IsMember({"allow", "deny", "cancel", "prompt"}))
      ->type_name("POLICY");
  cli.add_option("--activity-url", options.activityUrl,
                 "Hand this link to the running instance and exit")
      ->type_name("URL");
  cli.add_option("--trace", options.trace,
                 "Write a trace of the run to FILE (Trace Event Format, for Perfetto)")
      ->type_name("FILE");
  cli.footer(
      "Exit status: 0 after a clean stop (SIGINT, SIGTERM, SIGHUP) or a hand-off to the\n"
      "running instance, 1 when it cannot serve or the running instance refuses the\n"
      "hand-off, 2 on a usage error (--system-root or --authorization with --system\n"
      "among them), an unknown $VELTRONA_AUTHORIZATION, a socket path too long for a\n"
      "Unix socket or an unwritable trace file.");
  if (auto status = parseCommandLine(cli, hostVersionLine(), argc, argv)) return *status;
  // System mode has no root to choose, and polkit approves.
  for (const CLI::Option* option : {systemRootOption, authorizationOption}) {
    if (options.system && option->count() > 0) {
      return reportUsageError(kProgram, option->get_name() + " does not apply with --system");
    }
  }
  return run(options, argc, argv);
}
