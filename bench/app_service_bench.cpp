// The application's side: the data-contract reader and writer, the socket's request and
// response frames, and one request through the socket against the real program on the
// simulated driver (a timer request on a session that the first request opened).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app-service/JsonSerializer.h"
#include "platform/appmodel/app_service_frame.h"
#include "tests/support/child_process.h"
#include "tests/support/line_client.h"

namespace {

using namespace GranitorSDK::Service::AppService::Services::CameraLight;

// Times the reading of a one-member JSON text into its request object. The text is built before
// the loop, so its conversion is not measured.
void BM_ReadTurnCameraLightOnForTimeRequest(benchmark::State& state) {
  const std::optional<rt::hstring> text = rt::hstring(u"{\"time\":30}");
  for (auto _ : state) {
    auto request = JsonSerializer::Deserialize<TurnCameraLightOnForTimeRequestData>(text);
    // Keeps the compiler from removing the work because its result is unused.
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_ReadTurnCameraLightOnForTimeRequest);

// The response is filled once, so the loop times the writing alone.
void BM_WriteGetCameraLightTimeResponse(benchmark::State& state) {
  GetCameraLightTimeResponseData response;
  response.SetTime(30);
  for (auto _ : state) {
    rt::hstring text = JsonSerializer::Serialize(response);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteGetCameraLightTimeResponse);

// Has no line end, unlike the frames sent through the socket below. The decoder is timed on it,
// and the encoder takes its message from it.
constexpr char kTimerRequestLine[] =
    "{\"id\":7,\"message\":{\"service_name\":\"CameraLight\",\"req_version\":\"1\","
    "\"req_action\":\"GetCameraLightTime\",\"req_data\":\"{}\"}}";

void BM_DecodeRequestFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto request = platform::appmodel::frame::DecodeRequest(kTimerRequestLine);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_DecodeRequestFrame);

void BM_EncodeResponseFrame(benchmark::State& state) {
  // The decoded request's message serves as the response payload, so the encoder writes four text
  // entries. std::get throws if decoding did not yield a Request. The message is a reference into
  // decoded, which must therefore outlive the loop.
  auto decoded = platform::appmodel::frame::DecodeRequest(kTimerRequestLine);
  const auto& message = std::get<platform::appmodel::frame::Request>(decoded).message;
  for (auto _ : state) {
    std::string line = platform::appmodel::frame::EncodeResponse(7, message);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeResponseFrame);

// One request frame written and its response line read, on one connection to the program.
void BM_TimerRequestThroughTheSocket(benchmark::State& state) {
  // mkdtemp writes the final name over the six X characters, so this has to be a writable array.
  char pattern[] = "/tmp/appservice-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const std::string path = (dir / "appservice.sock").string();
  // Held in an optional so that the program can be ended by reset() before its directory is
  // removed.
  std::optional<test_support::ChildProcess> program;
  program.emplace(GRANITOR_APPSERVICE_PATH,
                  test_support::ChildProcess::Options{.args = {"--appservice", "--simulated-device", "--socket", path}});
  // Waiting for this line keeps the client from connecting before the socket is served.
  if (!program->ReadUntil("serving the app service on " + path)) {
    state.SkipWithError("the program did not start serving");
    return;
  }
  test_support::LineClient client(path);
  // The data lands inside a JSON string, so its quotes must arrive already escaped: {\"time\":30}
  // in the frame is read as {"time":30}. The line end closes the frame.
  const auto frame = [](std::uint64_t id, const char* action, const char* data) {
    return "{\"id\":" + std::to_string(id) +
           ",\"message\":{\"service_name\":\"CameraLight\",\"req_version\":\"1\",\"req_action\":\"" + action +
           "\",\"req_data\":\"" + data + "\"}}\n";
  };
  // The first request opens the driver session that the measured ones use.
  if (!client.Send(frame(0, "TurnCameraLightOnForTime", "{\\\"time\\\":30}")) || !client.ReadLine()) {
    state.SkipWithError("the first request was not answered");
    return;
  }
  // Id 0 went to the opening request.
  std::uint64_t id = 1;
  for (auto _ : state) {
    if (!client.Send(frame(id++, "GetCameraLightTime", "{}"))) state.SkipWithError("send failed");
    const std::optional<std::string> line = client.ReadLine();
    // A plain text search, so it relies on the response having no space after the colon. It runs
    // inside the timed loop and adds a little to the result.
    if (!line || line->find("\"error_code\":null") == std::string::npos) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  // The connection goes first, then the program, and last the directory that holds its socket.
  client.Close();
  program.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TimerRequestThroughTheSocket)->Unit(benchmark::kMicrosecond);

}  // namespace
