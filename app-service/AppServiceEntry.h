#pragma once
// The app-service side of the program (--appservice): serves app-service
// connections until the process is ended.
#include <optional>
#include <string>

namespace GranitorSDK::Service::EntryApp {

struct AppServiceOptions {
  std::optional<std::string> socketPath;  // --socket PATH; the default path when absent
};

// Runs after the process start-up; returns the process's exit code.
int ServeAppService(const AppServiceOptions& options);

}  // namespace GranitorSDK::Service::EntryApp
