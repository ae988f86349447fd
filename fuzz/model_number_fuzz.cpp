// The model-number block through CMisc::GetModelNumber: a published fake driver answers
// IOCTL_MISC_GET_MODEL_NUMBER with fuzzed bytes, a fuzzed count of them, or a failure, and the
// text is read for any selector under one of four ANSI character sets.
//
// Properties: one request of 128 output bytes and no input; a failed call gives MISC_UNKNOWN
// and an unknown selector MISC_INVALID_PARAMETER, both leaving the vector as it was; otherwise
// the text is the field's bytes up to its zero (never past the field or the block), exact
// where the character set maps those bytes one to one.
//
// Input: selector byte, result byte, count byte (bytes the driver writes, up to 128), character
// set byte, then the block's bytes.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "device-access/CMisc.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "fuzz/fuzz_input.h"
#include "platform/core/ansi.h"

namespace {

using fuzz::Check;
using Veldaris::Devices::Misc::CMisc;

constexpr std::uint32_t kBlockSize = 128;

// Answers the model-number request with what the current input says.
class ModelDevice final : public rt::implements<ModelDevice, rt::devices::IDeviceIoControl> {
 public:
  HRESULT result = S_OK;
  std::vector<std::uint8_t> bytes;
  unsigned calls = 0;

  HRESULT DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input,
                              std::uint32_t inputSize, std::uint8_t* output,
                              std::uint32_t outputSize, std::uint32_t* bytesReturned) override {
    ++calls;
    Check(controlCode == IOCTL_MISC_GET_MODEL_NUMBER, "only the model-number request is sent");
    Check(input == nullptr && inputSize == 0, "the request has no input");
    Check(output != nullptr && outputSize == kBlockSize, "the request asks for the 128-byte block");
    const std::size_t n = std::min<std::size_t>(bytes.size(), outputSize);
    if (n) std::memcpy(output, bytes.data(), n);
    if (bytesReturned) *bytesReturned = std::uint32_t(n);
    return result;
  }
};

struct Fixture {
  rt::com_ptr<ModelDevice> device = rt::make<ModelDevice>();
  rt::devices::DeviceInterfacePublication publication =
      MiscCommon::PublishSystemInterfaceDevice(device);
  rt::com_ptr<CMisc> misc = rt::make<CMisc>();

  Fixture() {
    Check(misc->OpenDeviceWithoutSessionAsync().get() == MISC_SUCCESS,
          "CMisc opens the published device");
  }
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture;  // kept for the whole run
  return *fixture;
}

// Where each selector's text lies in the block, and at most how many bytes it takes.
struct Field {
  std::uint32_t offset, width;
};
constexpr Field kFields[MODEL_NO_MAX] = {
    {4, kBlockSize - 4},   {40, kBlockSize - 40}, {32, kBlockSize - 32}, {27, 5},
    {80, kBlockSize - 80}, {91, 1},               {92, kBlockSize - 92},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = TheFixture();
  fuzz::FuzzInput in(data, size);
  const std::uint8_t type = in.Byte();
  static constexpr HRESULT kResults[] = {S_OK, S_OK, S_FALSE, E_FAIL, E_ACCESSDENIED,
                                         HRESULT_FROM_WIN32(ERROR_MORE_DATA)};
  f.device->result = kResults[in.Byte() % std::size(kResults)];
  const std::uint32_t count = in.Byte() % (kBlockSize + 1);
  // ISO-8859-1 maps every byte to the same code point; the others are exact on ASCII only.
  static const char* const kCharsets[] = {"UTF-8", "ISO-8859-1", "windows-1252", "Shift_JIS"};
  const std::uint8_t charset = in.Byte() % std::size(kCharsets);
  platform::test::SetAnsiCharset(std::string(kCharsets[charset]));
  f.device->bytes = in.Bytes(count);

  auto strInfo = rt::single_threaded_vector<rt::hstring>({u"unset"});
  const unsigned callsBefore = f.device->calls;
  const MiscError result = f.misc->GetModelNumber(type, strInfo);
  Check(f.device->calls == callsBefore + 1, "one device call per GetModelNumber");
  const std::u16string text = strInfo->GetAt(0).str();

  if (FAILED(f.device->result)) {
    Check(result == MISC_UNKNOWN && text == u"unset", "a failed call gives MISC_UNKNOWN and no text");
    return 0;
  }
  if (type >= MODEL_NO_MAX) {
    Check(result == MISC_INVALID_PARAMETER && text == u"unset",
          "an unknown selector gives MISC_INVALID_PARAMETER and no text");
    return 0;
  }
  Check(result == MISC_SUCCESS, "a known selector on an answered call succeeds");

  // The block as CMisc holds it: the bytes written, zeros after them.
  std::uint8_t block[kBlockSize] = {};
  std::copy(f.device->bytes.begin(), f.device->bytes.end(), block);
  const Field field = kFields[type];
  const std::uint8_t* begin = block + field.offset;
  const std::uint8_t* end = std::find(begin, begin + field.width, 0);
  const std::size_t length = std::size_t(end - begin);
  Check(text.size() <= length, "the text has at most one character per byte of its field");
  const bool ascii = std::all_of(begin, end, [](std::uint8_t b) { return b < 0x80; });
  if (charset == 1 || (ascii && charset != 3)) {
    const std::u16string expected(begin, end);
    Check(text == expected, "the text is the field's bytes up to its zero");
  }
  return 0;
}
