#pragma once
// A helper that is killed closes its connections before its listening
// socket: for a moment its peers see their connection end while the socket
// still takes new ones, which then land in a backlog that nobody will accept
// and are reset a moment later. A peer that connects again at once must wait
// for that process to be gone, or it counts a connection that never reached
// a helper as a short-lived one and backs off for nothing.

#include <sys/types.h>

#include <string>

namespace vlt::platform {

// Whether the kernel has begun to end process `pid` (PF_EXITING in its
// /proc/<pid>/stat flags); also true for a zombie. False when there is no
// such process.
bool processIsExiting(pid_t pid);

// A pidfd (close-on-exec) of the process whose pid `pidFile` holds (decimal
// text), if that process is exiting; it becomes readable once the process
// has ended and every descriptor it held is closed. -1 when the file names
// no process, or one that is not exiting.
int exitingProcessDescriptor(const std::string& pidFile);

}  // namespace vlt::platform
