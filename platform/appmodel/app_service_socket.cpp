/*
 * Produces the app service's listening Unix socket, either by adopting descriptor 3 from socket
 * activation or by binding a path. The activation claim runs once per process and keeps its
 * descriptor or error text in statics, because it clears the environment it reads. Binding goes in
 * a fixed order: check the address, make the default directory private, clear a stale file, then
 * bind and listen. Setup failures surface as SocketSetupError, with the system's error text where
 * a call set errno.
 */
#include "platform/appmodel/app_service_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::appmodel {
namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw SocketSetupError(what + ": " + std::strerror(err));
}

// Strict decimal: digits only, no sign, no spaces.
std::optional<unsigned long> parse_decimal(const char* text) {
  if (!text || !*text) return std::nullopt;
  unsigned long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    // Stops before v * 10 + 9 could overflow. With a 64-bit unsigned long the largest v let
    // through is 1844674407370955160, so the topmost few values are refused too.
    if (v > (~0UL - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
  }
  return v;
}

// Returns -1 when the query fails, which matches none of the values claim() compares with, so a
// descriptor that is no socket is rejected there.
int int_option(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return -1;
  return value;
}

std::optional<int> claim() {
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  std::optional<unsigned long> pid = parse_decimal(pid_text);
  std::optional<unsigned long> fds = parse_decimal(fds_text);
  bool present = pid_text || fds_text;
  // Unset before the checks, so that child processes do not inherit the variables even when the
  // claim fails. The texts are already parsed, as their pointers may not outlive this.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!present) return std::nullopt;
  // A missing variable parses to nullopt, so one set without the other ends here.
  if (!pid || !fds) throw SocketSetupError("socket activation: LISTEN_PID and LISTEN_FDS must be decimal numbers");
  if (*pid != static_cast<unsigned long>(getpid())) return std::nullopt;  // meant for another process
  if (*fds != 1)
    throw SocketSetupError("socket activation: expected one listening socket, got LISTEN_FDS=" + std::to_string(*fds));
  constexpr int fd = 3;
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) fail("socket activation: descriptor 3", errno);
  fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  if (int_option(fd, SO_DOMAIN) != AF_UNIX || int_option(fd, SO_TYPE) != SOCK_STREAM ||
      int_option(fd, SO_ACCEPTCONN) != 1)
    throw SocketSetupError("socket activation: descriptor 3 is not a listening AF_UNIX stream socket");
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return fd;
}

// The directory exists (made if missing), is a real directory owned by us, mode 0700.
void ensure_private_directory(const std::string& dir) {
  // An existing entry is accepted here and judged below; lstat does not follow a symbolic link, so
  // a link is refused as not a directory.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create " + dir, errno);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) fail("cannot inspect " + dir, errno);
  if (!S_ISDIR(st.st_mode)) throw SocketSetupError(dir + " is not a directory");
  if (st.st_uid != geteuid()) throw SocketSetupError(dir + " belongs to another user");
  // The mask includes the setuid, setgid and sticky bits: 01700 differs from 0700 and is reset.
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) fail("cannot make " + dir + " private", errno);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the terminating NUL copied below: a 108-byte sun_path takes at most 107
  // bytes of path.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    throw SocketSetupError("socket path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) +
                           " bytes: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Removes a socket file that nobody listens on; fails if one does or the file is no socket.
void remove_stale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) throw SocketSetupError(path + " exists and is not a socket");
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) fail("socket", errno);
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may change errno.
  int err = errno;
  close(probe);
  if (rc == 0) throw SocketSetupError("another service is already listening on " + path);
  // Only a refused connection shows that nobody listens; after other errors the file is left
  // alone.
  if (err != ECONNREFUSED) fail("cannot probe " + path, err);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove the stale socket " + path, errno);
}

}  // namespace

std::optional<std::string> DefaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  return std::string(runtime) + "/" + kSocketDirectoryName + "/" + kSocketFileName;
}

std::string ResolveSocketPath(const std::optional<std::string>& option) {
  if (option) return *option;
  if (std::optional<std::string> path = DefaultSocketPath()) return *path;
  throw SocketSetupError("XDG_RUNTIME_DIR is not set and no --socket PATH was given");
}

std::optional<int> ClaimSocketActivation() {
  static std::once_flag once;
  static std::optional<int> fd;
  static std::optional<std::string> error;
  // The error is caught inside the lambda because call_once would run again after an escaping
  // exception, and by then the variables are gone.
  std::call_once(once, [] {
    try {
      fd = claim();
    } catch (const SocketSetupError& e) {
      error = e.what();
    }
  });
  if (error) throw SocketSetupError(*error);
  return fd;
}

int ListenOnPath(const std::string& path) {
  sockaddr_un addr = address_of(path);
  // An unset runtime directory gives nullopt, which equals no path, so runtime is neither null nor
  // empty inside this branch.
  if (path == DefaultSocketPath()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime[0] != '/') throw SocketSetupError("XDG_RUNTIME_DIR is not an absolute path");
    ensure_private_directory(std::string(runtime) + "/" + kSocketDirectoryName);
  }
  remove_stale(path, addr);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("socket", errno);
  // The file is created with the mode the umask leaves: none for group and others.
  mode_t old_mask = umask(0177);
  int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  // The umask belongs to the whole process, so it is restored before the result of bind is
  // examined.
  umask(old_mask);
  if (rc != 0) {
    close(fd);
    fail("cannot bind " + path, err);
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
    err = errno;
    close(fd);
    // By now bind has created the file, so a failure must remove it as well as close the
    // descriptor.
    unlink(path.c_str());
    fail("cannot listen on " + path, err);
  }
  return fd;
}

}  // namespace platform::appmodel
