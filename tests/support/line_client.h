#pragma once
// A blocking client of a Unix stream socket that speaks in lines, for tests of
// the app-service socket. Every wait is bounded (30 s) so that a broken server
// fails the test instead of hanging it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

class LineClient {
 public:
  static constexpr int kWaitMs = 30000;

  // Connects to path; fd() < 0 and error() set when that fails.
  explicit LineClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = errno;
      close(fd_);
      fd_ = -1;
    }
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient() {
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }
  int error() const { return error_; }

  // Sends bytes as they are (add "\n" for a frame); false when the server has gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line without "\n"; nullopt at the end of the stream (or a reset).
  // Throws when nothing comes within the bound.
  std::optional<std::string> ReadLine() {
    for (;;) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // True when the server ends the stream with no further line.
  bool ReadsEnd() {
    while (buffer_.empty())
      if (!Fill()) return true;
    return false;
  }

  // No more requests: the server sees the end of the stream.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, kWaitMs);
    if (r == 0) throw std::runtime_error("no answer from the server within 30 s");
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  int error_ = 0;
  std::string buffer_;
};

}  // namespace test_support
