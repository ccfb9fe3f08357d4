#pragma once
// What the host and the packet-tunnel extension agree on besides the
// frames: how the extension finds its socket and the names of the calls.

namespace vlt::platform {

// The extension's socket is this descriptor; the variable names it too.
inline constexpr int kExtensionSocketFd = 3;
inline constexpr const char* kExtensionSocketVariable = "VELTRONA_TUNNEL_FD";
inline constexpr const char* kSystemRootVariable = "VELTRONA_SYSTEM_ROOT";

// Frame kinds: [0, id, name, argument] a call, [1, id, [results]] its answer.
inline constexpr int kFrameCall = 0;
inline constexpr int kFrameAnswer = 1;

inline constexpr const char* kExtensionStart = "start";      // argument: options map
inline constexpr const char* kExtensionStop = "stop";        // argument: null
inline constexpr const char* kExtensionMessage = "message";  // argument: uint8 list

}  // namespace vlt::platform
