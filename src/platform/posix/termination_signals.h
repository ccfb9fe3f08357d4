#pragma once
// SIGINT, SIGTERM and SIGHUP as one process-wide request to stop. Whoever must not
// sleep through it watches one descriptor: the main loop, and a prompt that
// blocks the thread it runs on (the main thread included). The descriptor
// works whichever thread the kernel hands the signal to, where an
// interrupted system call would reach only that one.

#include <optional>
#include <string>

namespace vlt::platform {

// From now on SIGINT, SIGTERM and SIGHUP request termination instead of ending the
// process at once. Safe to call more than once; the error text when the
// descriptor or the handlers cannot be set up (the signals then keep their
// previous handling).
std::optional<std::string> installTerminationSignals();

// Whether one of them has arrived since installTerminationSignals().
bool terminationRequested();

// Readable from the first such signal on, and stays readable: nobody drains
// it. For poll() or a reactor (which should watch a duplicate of its own).
// -1 before installTerminationSignals().
int terminationDescriptor();

}  // namespace vlt::platform
