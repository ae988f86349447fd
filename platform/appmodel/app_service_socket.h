#pragma once
// Where an app service listens: a Unix stream socket private to its user. By
// default $XDG_RUNTIME_DIR/granitorsdk/appservice.sock, in a directory of mode
// 0700; the socket itself has mode 0600. A service manager may hand over the
// listening socket instead (LISTEN_PID / LISTEN_FDS, descriptor 3).
#include <optional>
#include <stdexcept>
#include <string>

namespace platform::appmodel {

// A failure to set up the socket; what() is a message for the user.
class SocketSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kSocketDirectoryName[] = "granitorsdk";
inline constexpr char kSocketFileName[] = "appservice.sock";

// The default path, or nullopt when XDG_RUNTIME_DIR is unset or empty.
std::optional<std::string> DefaultSocketPath();
// The path to use: `option` when given, else the default; SocketSetupError
// when there is neither.
std::string ResolveSocketPath(const std::optional<std::string>& option);

// The listening socket that socket activation handed over, or nullopt. The
// first call reads LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES and unsets them
// (call it in main before any thread starts); later calls return the same.
// Throws SocketSetupError when the variables are meant for this process but
// malformed, or descriptor 3 is not one listening AF_UNIX stream socket.
std::optional<int> ClaimSocketActivation();

// A new listening socket at path (close-on-exec, non-blocking). Creates the
// default directory (0700, owned by this user) when path is the default; a
// stale socket file nobody listens on is replaced. Throws SocketSetupError.
int ListenOnPath(const std::string& path);

}  // namespace platform::appmodel
