#pragma once
// The entry of a user launch: runs the user-interface framework with App.
#include <string>
#include <vector>

#include "platform/ui/application.h"

namespace GranitorSDK::Service::EntryApp {

class Program {
 public:
  Program() = delete;
  // Returns when the application ends. The arguments are not used.
  static void Main(const std::vector<std::string>& args);

 private:
  // Created on first use, kept for the life of the process.
  static platform::ui::ApplicationInitializationCallback* _startCallback;
};

}  // namespace GranitorSDK::Service::EntryApp
