// Sends one request to the camera-light app service over its local socket and
// prints the response set as JSON.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app-service/CameraLightDetailCode.h"
#include "app-service/GeneralDetailCode.h"
#include "app-service/ServiceCode.h"
#include "platform/appmodel/app_service_socket.h"

namespace {

using json = nlohmann::json;
using namespace GranitorSDK::Service;

constexpr int kSuccess = 0;
constexpr int kFailureCode = 1;
// Bad usage and a lost connection share this status, so a script can tell them from 1, which means
// an answer arrived but did not report success.
constexpr int kUsageOrConnection = 2;
// 16 << 20 is 16,777,216 bytes. ReadLine tests it before each read, so the buffer can pass it by
// at most one 65,536-byte chunk.
constexpr std::size_t kMaxResponseBytes = std::size_t{16} << 20;

constexpr char kUsage[] =
    "usage: granitor-appservice-client [--socket PATH] [--req-version V] SERVICE ACTION [DATA]\n"
    "       granitor-appservice-client [--socket PATH] --raw JSON\n"
    "       granitor-appservice-client --help\n"
    "\n"
    "Sends one request to the camera-light app service and prints the response set as JSON.\n"
    "  SERVICE ACTION   \"service_name\" and \"req_action\", e.g. CameraLight GetCameraLightTime\n"
    "  DATA             \"req_data\", the action's JSON text (default {})\n"
    "  --req-version V  \"req_version\" (default 1)\n"
    "  --raw JSON       sends JSON, an object, as the whole request set\n"
    "  --socket PATH    the service's socket (default $XDG_RUNTIME_DIR/granitorsdk/appservice.sock)\n"
    "\n"
    "Actions of CameraLight: SetCameraLightOn, SetCameraLightOff, GetCameraLightTime,\n"
    "TurnCameraLightOnForTime (DATA {\"time\":N}, N 0-255), IsCameraLightOn.\n"
    "\n"
    "Exit status: 0 when \"error_code\" is null, 1 on a failure code (its name goes to\n"
    "standard error), 2 on a usage or connection error.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "granitor-appservice-client: %s\n\n%s", problem.c_str(), kUsage);
  return kUsageOrConnection;
}

int ConnectionError(const std::string& problem) {
  std::fprintf(stderr, "granitor-appservice-client: %s\n", problem.c_str());
  return kUsageOrConnection;
}

// "General/InvalidRequestParameter" and the like.
std::string CodeName(std::uint32_t code) {
  // Bits 16 to 23 hold the service and the low 16 bits the detail; the top byte is ignored.
  // 0x00020003 splits into service 2 and detail 3.
  auto service = static_cast<ServiceCode>((code >> 16) & 0xFF);
  auto detail = static_cast<std::uint16_t>(code & 0xFFFF);
  const char* serviceName = nullptr;
  const char* detailName = nullptr;
  if (service == ServiceCode::General) {
    serviceName = "General";
    // There is no default branch: an unlisted detail leaves detailName null and is printed as hex
    // at the end. Details are looked up per service, since the same number can mean different
    // things in each.
    switch (static_cast<GeneralDetailCode>(detail)) {
      case GeneralDetailCode::Unknown: detailName = "Unknown"; break;
      case GeneralDetailCode::InvalidRequestParameter: detailName = "InvalidRequestParameter"; break;
      case GeneralDetailCode::SystemInterfaceDeviceNotFound: detailName = "SystemInterfaceDeviceNotFound"; break;
      case GeneralDetailCode::DeviceMetadataNotFound: detailName = "DeviceMetadataNotFound"; break;
    }
  } else if (service == ServiceCode::CameraLight) {
    serviceName = "CameraLight";
    switch (static_cast<CameraLightDetailCode>(detail)) {
      case CameraLightDetailCode::InvalidRequestData: detailName = "InvalidRequestData"; break;
      case CameraLightDetailCode::DeviceNotExist: detailName = "DeviceNotExist"; break;
    }
  }
  // Declared at function level because serviceName may point into it until name has copied the
  // text.
  char fallback[32];
  if (!serviceName) {
    std::snprintf(fallback, sizeof fallback, "service 0x%02x", (code >> 16) & 0xFF);
    serviceName = fallback;
  }
  std::string name = std::string(serviceName) + "/";
  if (detailName) return name + detailName;
  char detailText[16];
  std::snprintf(detailText, sizeof detailText, "0x%04x", detail);
  return name + "detail " + detailText;
}

// Reads one to eight hex digits in either case, with no "0x" prefix or sign. Eight digits fill 32
// bits exactly, so the shift below never drops a digit. "1a" goes 0, 1, then 1 << 4 | 10 = 26.
std::optional<std::uint32_t> ParseCode(const std::string& text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t code = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    code = code << 4 | static_cast<std::uint32_t>(digit);
  }
  return code;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would end the program before any message is printed. On
    // failure errno is left for the caller to report.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The next line from fd, without "\n"; nullopt when the connection ends first.
std::optional<std::string> ReadLine(int fd, std::string& buffer, std::string& problem) {
  for (;;) {
    std::size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      // One recv can bring more than one line. What follows the newline stays in buffer, so later
      // calls must pass the same buffer: "a\nb" returns "a" and keeps "b".
      buffer.erase(0, nl + 1);
      return line;
    }
    // Reached only when buffer holds no newline, so the limit applies to an unfinished line and
    // not to one that is already complete.
    if (buffer.size() > kMaxResponseBytes) {
      problem = "the service's response is too long";
      return std::nullopt;
    }
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno means something only when n is negative, so n == 0, the orderly end, is tested
      // first. An unfinished last line is dropped.
      problem = n == 0 || errno == ECONNRESET ? "the service closed the connection without answering"
                                              : std::string("cannot read from the service: ") + std::strerror(errno);
      return std::nullopt;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> socketPath;
  std::string version = "1";
  std::optional<std::string> raw;
  std::string positional[3];
  int positionals = 0;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Captures i by reference: taking the next argument as the value also moves the outer loop
    // past it. That argument is taken even if it starts with "-".
    auto value = [&](std::string_view name, std::string& out) -> int {  // 1 taken, 0 not this option, -1 missing value
      if (arg == name) {
        if (i + 1 >= argc) return -1;
        out = argv[++i];
        return 1;
      }
      // The size test keeps arg[name.size()] in range. For "--socket=/a" the name has 8
      // characters, so index 8 is "=" and the value starts at 9. "--socketX" does not match and
      // ends up as an unknown option.
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        out = std::string(arg.substr(name.size() + 1));
        return 1;
      }
      return 0;
    };
    std::string text;
    int r;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kSuccess;
    } else if ((r = value("--socket", text)) != 0) {
      if (r < 0) return Usage("--socket needs a PATH");
      socketPath = text;
    } else if ((r = value("--req-version", text)) != 0) {
      if (r < 0) return Usage("--req-version needs a value");
      version = text;
    } else if ((r = value("--raw", text)) != 0) {
      if (r < 0) return Usage("--raw needs a JSON object");
      raw = text;
    } else if (arg == "--") {
      // Everything after "--" is positional, even with a leading "-". The loop runs i to argc,
      // which ends the outer loop as well.
      for (++i; i < argc; ++i) {
        if (positionals == 3) return Usage("too many arguments");
        positional[positionals++] = argv[i];
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is not caught here and counts as positional. DATA with a leading minus, such as
      // -5, has to come after "--".
      return Usage("unknown option " + std::string(arg));
    } else {
      if (positionals == 3) return Usage("too many arguments");
      positional[positionals++] = std::string(arg);
    }
  }

  json message;
  if (raw) {
    if (positionals != 0) return Usage("--raw takes no SERVICE, ACTION or DATA");
    // With the last argument false, parse reports bad JSON as a discarded value instead of
    // throwing.
    message = json::parse(*raw, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return Usage("--raw needs a JSON object");
  } else {
    if (positionals < 2) return Usage("SERVICE and ACTION are required");
    // DATA travels as a JSON string, not as a nested object, and its content is not checked here.
    message = json{{"service_name", positional[0]},
                   {"req_version", version},
                   {"req_action", positional[1]},
                   {"req_data", positionals == 3 ? positional[2] : std::string("{}")}};
  }

  std::string path;
  try {
    path = platform::appmodel::ResolveSocketPath(socketPath);
  } catch (const std::exception& e) {
    return ConnectionError(e.what());
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating null that the copy below includes, so a length
  // equal to the array size is already too long.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Usage("the socket path is empty or too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return ConnectionError("cannot connect to " + path + ": " + std::strerror(errno) +
                           " (is granitor-appservice --appservice running?)");

  constexpr std::uint64_t kId = 1;
  // Newline ends a frame, so the JSON must stay on one line: indent -1 adds no breaks, and dump
  // escapes those inside strings. The replace handler substitutes invalid UTF-8 from the command
  // line, where the default would throw.
  std::string frame = json{{"id", kId}, {"message", message}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (!SendAll(fd, frame)) return ConnectionError(std::string("cannot send the request: ") + std::strerror(errno));

  std::string buffer, problem;
  for (;;) {
    std::optional<std::string> line = ReadLine(fd, buffer, problem);
    if (!line) {
      close(fd);
      return ConnectionError(problem);
    }
    json reply = json::parse(*line, nullptr, false);
    // Lines that are not JSON objects are skipped, and the wait for an answer goes on.
    if (reply.is_discarded() || !reply.is_object()) continue;
    auto id = reply.find("id");
    // A reply with another id is skipped. One with a null or missing id goes on to the error test,
    // so a refusal that names no request still ends the wait.
    if (id != reply.end() && !id->is_null() && *id != kId) continue;
    if (auto error = reply.find("error"); error != reply.end()) {
      close(fd);
      return ConnectionError("the service refused the request: " + (error->is_string() ? error->get<std::string>() : error->dump()));
    }
    // Without an error, a message that carries no id cannot be matched to the request, so it is
    // passed over.
    if (id == reply.end() || id->is_null()) continue;
    close(fd);
    auto response = reply.find("message");
    if (response == reply.end() || !response->is_object()) return ConnectionError("the service's answer holds no response set");
    // Printed before error_code is judged, so standard output gets the response set on failure
    // too, while the code's name goes to standard error.
    std::printf("%s\n", response->dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    auto code = response->find("error_code");
    // Success needs error_code to be present and null. A missing one, a number or an unreadable
    // string all end in kFailureCode.
    if (code != response->end() && code->is_null()) return kSuccess;
    std::optional<std::uint32_t> value;
    if (code != response->end() && code->is_string()) value = ParseCode(code->get<std::string>());
    if (value)
      std::fprintf(stderr, "error_code %s: %s\n", code->get<std::string>().c_str(), CodeName(*value).c_str());
    else
      std::fprintf(stderr, "the response set holds no valid \"error_code\"\n");
    return kFailureCode;
  }
}
