#pragma once
// The platform services the host's classes are built with. The executable's
// main fills it with the real implementations, tests with simulated ones.
// Every referenced service must outlive the objects built from it.

namespace vlt::platform {

class MainQueue;
class Bundle;
class FileManager;
class StandardOutput;
class SystemLog;
class ProcessInfo;
class DynamicLoader;
class CoreLibrary;
class XPCConnectionFactory;
class Security;
class TunnelProviderStore;
class NotificationCenter;
class HostDiagnostics;

struct HostServices {
  MainQueue& mainQueue;
  const Bundle& bundle;
  const FileManager& fileManager;
  StandardOutput& standardOutput;
  SystemLog& systemLog;
  const ProcessInfo& processInfo;
  DynamicLoader& dynamicLoader;
  CoreLibrary& coreLibrary;
  XPCConnectionFactory& xpc;
  Security& security;
  TunnelProviderStore& tunnelStore;
  NotificationCenter& notificationCenter;
  // What the host tells people looking at a problem; may be null.
  HostDiagnostics* diagnostics = nullptr;
};

}  // namespace vlt::platform
