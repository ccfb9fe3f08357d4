#pragma once
// A client connection to a Unix stream socket, for tests that play a peer.

#include <string>

namespace vlt::test {

// The connected descriptor (close-on-exec), or -1 when nobody listens at `path`.
int connectUnixSocket(const std::string& path);

}  // namespace vlt::test
