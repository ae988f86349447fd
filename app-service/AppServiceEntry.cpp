#include "app-service/AppServiceEntry.h"

#include <cstdio>

namespace GranitorSDK::Service::EntryApp {

// Placeholder until the app-service host is built: it replaces this body.
int ServeAppService(const AppServiceOptions&) {
  std::fprintf(stderr, "app service not available\n");
  return 2;
}

}  // namespace GranitorSDK::Service::EntryApp
