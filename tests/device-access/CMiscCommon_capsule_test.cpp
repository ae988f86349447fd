// The driver session's capsule transport, against scripted devices that answer as a driver
// would (enciphering under a known session key) or as a faulty one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/protocol/CameraLightTimerPacket.h"
#include "device-access/protocol/MessageCapsule.h"
#include "device-access/protocol/MiscIoctl.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"
#include "tests/device-access/CMiscCommon_test_support.h"
#include "tests/support/scripted_device.h"

namespace {

using namespace session_test;
using MiscCommon::CameraLightTimerPacket;
using MiscCommon::CMiscCommon;
using MiscCommon::EncapsuledRequest;
using MiscCommon::MessageCapsule;
using test_support::Exchange;
using test_support::GetLe32;
using test_support::PutLe32;
using test_support::Reply;
using test_support::ScriptedDevice;

// Both ends of an exchange use this key: the peer puts it into the session and the scripted
// replies are enciphered with it, so no handshake is needed.
constexpr std::uint8_t kTestKey[16] = {0x10, 0x92, 0x23, 0xB4, 0x45, 0xD6, 0x67, 0xF8,
                                       0x09, 0x8A, 0x1B, 0x9C, 0x2D, 0xAE, 0x3F, 0xC0};
constexpr std::uint32_t kTestSession = 0xC0FFEE01;

Bytes TimerPacket(std::uint8_t operation, std::uint8_t time) {
  const auto p = CameraLightTimerPacket::Make(operation, time);
  return Bytes(p.begin(), p.end());
}

// Runs the cipher of kTestKey over the 8-byte blocks of area.
void CipherArea(Bytes& area, std::size_t from, std::size_t to, bool encipher) {
  BlowfishContext bf;
  // Calls the cipher directly, not through the session's primitive table, so a failure steered
  // into that table hits the session alone and never the test's own side.
  BlowfishInitialize(&bf, kTestKey, 16);
  // Takes whole blocks only, each on its own with no chaining. With an empty payload, from equals
  // to and nothing is ciphered.
  for (std::size_t at = from; at + 8 <= to; at += 8) {
    std::uint32_t l = GetLe32(area, at), r = GetLe32(area, at + 4);
    encipher ? BlowfishEncipher(&bf, &l, &r) : BlowfishDecipher(&bf, &l, &r);
    PutLe32(area, at, l);
    PutLe32(area, at + 4, r);
  }
}

// A reply capsule as a driver would write it: its payload length and total length as given (by
// default the proper ones), the payload's blocks enciphered under kTestKey when `encipher`.
struct ReplyShape {
  // The two lengths change only the numbers written in the header. The buffer keeps the size and
  // bytes of a proper capsule, so the header can contradict it: a 10-byte payload with totalLength
  // 40 is still a 32-byte buffer.
  std::optional<std::uint32_t> payloadLength = std::nullopt;
  std::optional<std::uint32_t> totalLength = std::nullopt;
  bool encipher = true;
};
Bytes ReplyCapsule(const Bytes& payload, ReplyShape shape = {}) {
  // Three 32-bit header fields, the payload rounded up to whole 8-byte blocks, then 4 closing
  // bytes. Ten bytes give 12 + 16 + 4 = 32, and an empty payload gives 12 + 0 + 4 = 16.
  const std::uint32_t proper = std::uint32_t(MiscCommon::CapsuleLength(payload.size()));
  Bytes out(proper, 0);
  PutLe32(out, MessageCapsule::kPayloadLength, shape.payloadLength.value_or(std::uint32_t(payload.size())));
  PutLe32(out, MessageCapsule::kTotalLength, shape.totalLength.value_or(proper));
  PutLe32(out, MessageCapsule::kSessionId, kTestSession);
  std::copy(payload.begin(), payload.end(), out.begin() + MessageCapsule::kPayload);
  // Must follow the copy, since it works in place. The zero padding of the last block is
  // enciphered as well, while the header and the closing 4 bytes stay readable.
  if (shape.encipher) CipherArea(out, MessageCapsule::kPayload, proper - 4, true);
  return out;
}

// The request message inside a capsule sent under kTestKey.
Bytes OpenRequest(const Bytes& capsule) {
  Bytes area = capsule;
  CipherArea(area, MessageCapsule::kPayload, area.size() - 4, false);
  // The length comes from the clear header and cuts off the block padding: of 40 deciphered bytes,
  // a request with 10 input bytes keeps 34.
  return Slice(area, MessageCapsule::kPayload, GetLe32(capsule, MessageCapsule::kPayloadLength));
}

// Gives each test a session that is already established, with a scripted device behind it and
// ciphers that can be told to fail. Tests push the device's answers first, then make the call and
// look at the results.
class CapsuleTest : public testing::Test {
 protected:
  void SetUp() override {
    Steer::Reset();
    device = rt::make<ScriptedDevice>();
    session = std::make_unique<CMiscCommon>(device);
    Peer::Establish(*session, kTestSession, kTestKey);
    Peer::SetPrimitives(*session, Steer::Table());
    // Taken last, so that the cipher context allocated by Establish belongs to the baseline. A
    // test that ends with the same number has released every block its call allocated.
    liveBefore = platform::test::LiveHeapBlocks();
  }
  // Disarms a planned allocation failure that the test did not use up, which would otherwise
  // strike in a later test.
  void TearDown() override { platform::test::FailHeapAllocation(0); }

  rt::com_ptr<ScriptedDevice> device;
  std::unique_ptr<CMiscCommon> session;
  long liveBefore = 0;
};

TEST_F(CapsuleTest, TenBytesEachWayTravelAsA56ByteRequestAndA32ByteReply) {
  device->Push([](const Exchange& e) {
    // The message is 34 bytes, which fill five blocks: 12 + 40 + 4 = 56. The reply buffer is sized
    // for the 10 output bytes the caller asked for: 12 + 16 + 4 = 32.
    EXPECT_EQ(e.input.size(), 56u);
    EXPECT_EQ(e.outputSize, 32u);
    EXPECT_EQ(GetLe32(e.input, MessageCapsule::kPayloadLength), 34u);
    EXPECT_EQ(GetLe32(e.input, MessageCapsule::kTotalLength), 56u);
    EXPECT_EQ(GetLe32(e.input, MessageCapsule::kSessionId), kTestSession);
    EXPECT_EQ(GetLe32(e.input, 52), 0u) << "the last 4 bytes travel in clear";
    const Bytes message = OpenRequest(e.input);
    EXPECT_EQ(GetLe32(message, EncapsuledRequest::kMessageId), 0u);
    // Five 32-bit fields make 20 bytes; the 10 input bytes and 4 zero bytes bring the size to 34.
    // The size field therefore equals the capsule's payload length.
    EXPECT_EQ(GetLe32(message, EncapsuledRequest::kMessageSize), 34u);
    EXPECT_EQ(GetLe32(message, EncapsuledRequest::kControlCode), IOCTL_MISC_CALL_FUNCTION);
    EXPECT_EQ(GetLe32(message, EncapsuledRequest::kInputLength), 10u);
    EXPECT_EQ(GetLe32(message, EncapsuledRequest::kOutputLength), 10u);
    EXPECT_EQ(Slice(message, EncapsuledRequest::kInput, 10), TimerPacket(CameraLightTimerPacket::kSet, 77));
    EXPECT_EQ(GetLe32(message, EncapsuledRequest::kInput + 10), 0u) << "4 zero bytes after the input";
    SetLastError(4321);  // what the platform left after the call
    Bytes reply = TimerPacket(CameraLightTimerPacket::kSet, 77);
    reply[CameraLightTimerPacket::kStatus] = 0;
    return Reply{ReplyCapsule(reply), S_OK, std::nullopt};
  });
  Bytes packet = TimerPacket(CameraLightTimerPacket::kSet, 77);  // input and output are one buffer
  std::uint32_t returned = 0;
  SetLastError(0);
  ASSERT_TRUE(session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                 packet.data(), 10, &returned));
  // A successful call keeps the value set during the device call, so the result is 4321 and not
  // the 0 stored beforehand.
  EXPECT_EQ(GetLastError(), 4321u);
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(packet[CameraLightTimerPacket::kStatus], 0);
  EXPECT_EQ(packet[CameraLightTimerPacket::kTime], 77);
  // The request carried id 0, so the counter moves on only after its value has gone into a
  // message.
  EXPECT_EQ(Peer::MessageId(*session), 1u);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBefore);
}

TEST_F(CapsuleTest, NoInputAndNoOutputSendAThreeBlockCapsuleOfTheBareMessage) {
  device->Push([](const Exchange& e) {
    EXPECT_EQ(e.input.size(), 40u);
    EXPECT_EQ(GetLe32(e.input, MessageCapsule::kPayloadLength), 24u);
    EXPECT_EQ(GetLe32(e.input, MessageCapsule::kTotalLength), 40u);
    EXPECT_EQ(GetLe32(e.input, MessageCapsule::kSessionId), kTestSession);
    EXPECT_EQ(GetLe32(e.input, 36), 0u);
    EXPECT_EQ(e.outputSize, 16u);
    const Bytes message = OpenRequest(e.input);
    // Without input, the message is its 20 bytes of fields plus the 4 zero bytes. These 24 bytes
    // are exactly three blocks, so the capsule has no padding: 12 + 24 + 4 = 40.
    Bytes expected(24, 0);
    PutLe32(expected, EncapsuledRequest::kMessageSize, 24);
    PutLe32(expected, EncapsuledRequest::kControlCode, 0x1234);
    EXPECT_EQ(message, expected) << "id 0, size 24, the code, both lengths 0, 4 zero bytes";
    return Reply{ReplyCapsule({}), S_OK, std::nullopt};
  });
  // Starts at a value other than 0, so that the check below proves the call wrote the count.
  std::uint32_t returned = 5;
  EXPECT_TRUE(session->EncapsuledDeviceIoControl(0x1234, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(Peer::MessageId(*session), 1u);
}

TEST_F(CapsuleTest, WithSessionsOffTheCapsuleTravelsInClearAndAnEmptyReplyIsNoBytes) {
  // This session is never established, so it has no cipher context and its session id is 0.
  // Turning the requirement off is what lets the call go ahead regardless.
  CMiscCommon clear(device);
  Peer::SetSessionRequired(clear, 0);
  device->Push(Reply{});  // the driver writes nothing
  Bytes packet = TimerPacket(CameraLightTimerPacket::kRead, 0);
  std::uint32_t returned = 5;
  EXPECT_TRUE(clear.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                              packet.data(), 10, &returned));
  // An unwritten reply counts as success with no bytes here, and the caller's packet stays as it
  // was. With a session in force the same reply is an error, as the failure table shows.
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(packet, TimerPacket(CameraLightTimerPacket::kRead, 0));
  const Exchange sent = device->Exchanges().at(0);
  EXPECT_EQ(GetLe32(sent.input, MessageCapsule::kSessionId), 0u);
  // The input is found at its plain offset, without deciphering, which proves that no cipher
  // touched the request.
  EXPECT_EQ(Slice(sent.input, MessageCapsule::kPayload + EncapsuledRequest::kInput, 10),
            TimerPacket(CameraLightTimerPacket::kRead, 0));
  EXPECT_EQ(Peer::MessageId(clear), 1u);
}

TEST_F(CapsuleTest, TheMessageAndBothCapsulesAreZeroWhenFreed) {
  device->Push(Reply{ReplyCapsule(TimerPacket(CameraLightTimerPacket::kRead, 5)), S_OK, std::nullopt});
  // Created after the reply is pushed and just before the call, so that the blocks it lists are
  // those the call frees.
  FreedBlocks freed;
  Bytes packet = TimerPacket(CameraLightTimerPacket::kRead, 0);
  std::uint32_t returned = 0;
  ASSERT_TRUE(session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                 packet.data(), 10, &returned));
  const auto blocks = freed.All();
  // One block each for the request message, the request capsule and the reply capsule. A further
  // heap block in the call would change this count, and it would have to be zeroed before release
  // too.
  ASSERT_EQ(blocks.size(), 3u);
  for (const auto& b : blocks) EXPECT_TRUE(b.zero) << b.size << " bytes";
}

// Neither marker can come from the calls under test: no expected error has this value, and a count
// of 77 cannot fit a 10-byte output. Finding one afterwards shows that the session left that
// variable alone.
constexpr DWORD kUnset = 0xDEAD;          // last-error value before the call
constexpr std::uint32_t kUntouched = 77;  // returned count before the call
constexpr const char16_t* kUnchanged = u"(earlier text)";
constexpr const char16_t* kInvalid = u"MiscCommon::EncapsuledDeviceIoControl: Invalid Argument(s).\n";
constexpr const char16_t* kNoCapsule = u"MiscCommon::CMiscCommon::_Decrypt: capsule is NULL";

// A buffer and its length must be given together or both left out, and the returned count is
// required. Each value other than Valid breaks exactly one of these rules.
enum class Arguments { Valid, InputWithoutLength, LengthWithoutInput, OutputWithoutLength, LengthWithoutOutput, NoCount };

using CapsuleSetup = std::function<void(ScriptedDevice&, CMiscCommon&)>;
CapsuleSetup Replies(Bytes capsule) {
  // Captures the capsule by value, because the table is built before the tests run and the setup
  // is called much later.
  return [capsule](ScriptedDevice& d, CMiscCommon&) { d.Push(Reply{capsule, S_OK, std::nullopt}); };
}
CapsuleSetup FailsAllocation(unsigned nth) {
  // Allocations are counted from this point on. In one call the first is the request message, the
  // second the request capsule and the third the reply capsule, so changing that order in the
  // session shifts the rows that rely on it.
  return [nth](ScriptedDevice&, CMiscCommon&) { platform::test::FailHeapAllocation(nth); };
}

// One way for the call to fail, with everything the caller can observe afterwards. The defaults
// describe a call with valid arguments that sends nothing and delivers nothing, so a row states
// only what differs.
struct CapsuleFailure {
  const char* name = nullptr;
  CapsuleSetup setup = nullptr;
  Arguments arguments = Arguments::Valid;
  DWORD lastError = 0;
  const char16_t* text = nullptr;
  // Whether the request reached the device. It is separate from advances because a device call
  // that fails has been sent, yet leaves the message id where it was.
  bool sent = false;
  bool advances = false;
  // The count is cleared once the argument and session checks have passed, so later failures leave
  // 0, while those two checks leave kUntouched.
  std::uint32_t returned = 0;  // the count afterwards
  Bytes output = Bytes(10, 0);
};
void PrintTo(const CapsuleFailure& row, std::ostream* os) { *os << row.name; }

// The bad-total rows probe each limit. A total under 16 cannot hold the 12-byte header and 4
// closing bytes, and 40 exceeds the 32-byte reply buffer. Totals of 24 and 16 fit, but leave 24 -
// 16 = 8 and 16 - 16 = 0 deciphered bytes, too few for a payload of 10. In the last row the
// payload of 11 fits its 16 deciphered bytes but not the output, so 10 bytes are delivered with
// ERROR_MORE_DATA and the stored text stays.
const CapsuleFailure kCapsuleFailures[] = {
    {.name = "AnInputWithoutALengthIsAnInvalidArgument", .arguments = Arguments::InputWithoutLength,
     .lastError = ERROR_INVALID_PARAMETER, .text = kInvalid, .returned = kUntouched},
    {.name = "AnInputLengthWithoutAnInputIsAnInvalidArgument", .arguments = Arguments::LengthWithoutInput,
     .lastError = ERROR_INVALID_PARAMETER, .text = kInvalid, .returned = kUntouched},
    {.name = "AnOutputWithoutALengthIsAnInvalidArgument", .arguments = Arguments::OutputWithoutLength,
     .lastError = ERROR_INVALID_PARAMETER, .text = kInvalid, .returned = kUntouched},
    {.name = "AnOutputLengthWithoutAnOutputIsAnInvalidArgument", .arguments = Arguments::LengthWithoutOutput,
     .lastError = ERROR_INVALID_PARAMETER, .text = kInvalid, .returned = kUntouched},
    {.name = "NoReturnedCountIsAnInvalidArgument", .arguments = Arguments::NoCount,
     .lastError = ERROR_INVALID_PARAMETER, .text = kInvalid, .returned = kUntouched},
    {.name = "AnInvalidArgumentIsReportedBeforeAMissingSession",
     .setup = [](auto&, CMiscCommon& s) { s.EndSession(); }, .arguments = Arguments::InputWithoutLength,
     .lastError = ERROR_INVALID_PARAMETER, .text = kInvalid, .returned = kUntouched},
    {.name = "AnEndedSessionIsNotInitialized", .setup = [](auto&, CMiscCommon& s) { s.EndSession(); },
     .lastError = ERROR_ACCESS_DENIED,
     .text = u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: Session Not Initialized.",
     .returned = kUntouched},
    {.name = "NoRequestMessageIsOutOfMemory", .setup = FailsAllocation(1),
     .lastError = ERROR_NOT_ENOUGH_MEMORY,
     .text = u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: HeapAlloc failed.\n"},
    {.name = "NoRequestCapsuleIsOutOfMemory", .setup = FailsAllocation(2),
     .lastError = ERROR_NOT_ENOUGH_MEMORY,
     .text = u"MiscCommon::CMiscCommon::_InitializeMessageCapsule: HeapAlloc failed."},
    {.name = "AFailureEncipheringTheThirdBlockIsAnInternalError",
     .setup = [](auto&, auto&) { Steer::encFailsOn = 3; }, .lastError = ERROR_INTERNAL_ERROR,
     .text = u"MiscCommon::CMiscCommon::_Encrypt: BlowFish Encipher failed. i = 2"},
    {.name = "NoReplyCapsuleLeavesTheLastErrorAlone", .setup = FailsAllocation(3), .lastError = kUnset,
     .text = u"MiscCommon::CMiscCommon::_InitializeMessageCapsule: HeapAlloc failed."},
    {.name = "AFailedCallStoresItsHresultInDecimal",
     .setup = [](ScriptedDevice& d, auto&) { d.PushFailure(E_ACCESSDENIED); }, .lastError = kUnset,
     .text = u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: DeviceIoControlSync Error hr =-2147024891",
     .sent = true},
    {.name = "AReplyTheDriverDidNotWriteIsNoCapsule", .setup = Replies({}),
     .lastError = ERROR_INTERNAL_ERROR, .text = kNoCapsule, .sent = true, .advances = true},
    {.name = "AReplyTotalOfOneIsNoCapsule", .setup = Replies(ReplyCapsule({}, {.totalLength = 1})),
     .lastError = ERROR_INTERNAL_ERROR, .text = kNoCapsule, .sent = true, .advances = true},
    {.name = "AReplyTotalOfEightIsNoCapsule",
     .setup = Replies(ReplyCapsule(Bytes(10, 1), {.totalLength = 8})), .lastError = ERROR_INTERNAL_ERROR,
     .text = kNoCapsule, .sent = true, .advances = true},
    {.name = "AReplyTotalOfFifteenIsNoCapsule", .setup = Replies(ReplyCapsule({}, {.totalLength = 15})),
     .lastError = ERROR_INTERNAL_ERROR, .text = kNoCapsule, .sent = true, .advances = true},
    {.name = "AReplyTotalBeyondItsBufferIsNoCapsule",
     .setup = Replies(ReplyCapsule(Bytes(10, 1), {.totalLength = 40})), .lastError = ERROR_INTERNAL_ERROR,
     .text = kNoCapsule, .sent = true, .advances = true},
    {.name = "AReplyPayloadPastItsDecipheredBlocksIsNoCapsule",
     .setup = Replies(ReplyCapsule(Bytes(10, 1), {.totalLength = 24})), .lastError = ERROR_INTERNAL_ERROR,
     .text = kNoCapsule, .sent = true, .advances = true},
    {.name = "AReplyPayloadWithNoDecipheredBlockIsNoCapsule",
     .setup = Replies(ReplyCapsule(Bytes(10, 1), {.totalLength = 16})), .lastError = ERROR_INTERNAL_ERROR,
     .text = kNoCapsule, .sent = true, .advances = true},
    {.name = "AFailureDecipheringTheSecondBlockIsAnInternalError",
     .setup = [](ScriptedDevice& d, auto&) {
       // The steering counts blocks from 1 and the error text from 0, so the second block is
       // reported as i = 1. A 10-byte payload has two blocks; although the first was deciphered,
       // the expected output is still all zeros.
       Steer::decFailsOn = 2;
       d.Push(Reply{ReplyCapsule(Bytes(10, 1)), S_OK, {}});
     },
     .lastError = ERROR_INTERNAL_ERROR, .text = u"MiscCommon::CMiscCommon::_Decrypt: BlowFish Decipher failed. i = 1",
     .sent = true, .advances = true},
    {.name = "AReplyOneByteLongerThanTheOutputFillsItAndIsMoreData",
     .setup = Replies(ReplyCapsule(Bytes(10, 0xAB), {.payloadLength = 11})), .lastError = ERROR_MORE_DATA,
     .text = kUnchanged, .sent = true, .advances = true, .returned = 10, .output = Bytes(10, 0xAB)},
};

class CapsuleFailureTest : public CapsuleTest, public testing::WithParamInterface<CapsuleFailure> {};

// Runs one table row. Besides the result, it checks that the message id advances only when the
// device call itself succeeded, even if the reply then proves unusable.
TEST_P(CapsuleFailureTest, ReturnsFalseWithItsLastErrorAndText) {
  const CapsuleFailure& row = GetParam();
  // An earlier text is stored first, so a row can tell a failure that replaces it from one that
  // leaves it in place.
  session->SetErrorText(kUnchanged);
  if (row.setup) row.setup(*device, *session);
  // Measured after the setup, since a setup may end the session and so change the number of live
  // blocks before the call.
  const long live = platform::test::LiveHeapBlocks();

  Bytes in = TimerPacket(CameraLightTimerPacket::kRead, 0);
  Bytes out(10, 0);
  std::uint32_t returned = kUntouched;
  // Only the argument named by the row is spoiled; the others stay valid, so the refusal can have
  // no other cause.
  const BYTE* input = row.arguments == Arguments::LengthWithoutInput ? nullptr : in.data();
  const std::uint32_t inputLength = row.arguments == Arguments::InputWithoutLength ? 0 : 10;
  BYTE* output = row.arguments == Arguments::LengthWithoutOutput ? nullptr : out.data();
  const std::uint32_t outputLength = row.arguments == Arguments::OutputWithoutLength ? 0 : 10;
  std::uint32_t* count = row.arguments == Arguments::NoCount ? nullptr : &returned;
  // Set directly before the call, so that nothing the setup does can overwrite the marker.
  SetLastError(kUnset);
  EXPECT_FALSE(session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, input, inputLength,
                                                  output, outputLength, count));
  EXPECT_EQ(GetLastError(), row.lastError);
  EXPECT_EQ(Peer::ErrorText(*session), row.text);
  // Counts only exchanges with the capsule control code, so other traffic, such as a setup might
  // cause, does not matter.
  EXPECT_EQ(WithCode(device->Exchanges(), IOCTL_MISC_ENCAPSULED).size(), row.sent ? 1u : 0u);
  EXPECT_EQ(Peer::MessageId(*session), row.advances ? 1u : 0u);
  EXPECT_EQ(returned, row.returned);
  EXPECT_EQ(out, row.output);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), live);
}

// GoogleTest builds the test names from the row names, so these must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Capsules, CapsuleFailureTest, testing::ValuesIn(kCapsuleFailures),
                         [](const auto& row) { return std::string(row.param.name); });

// An input length whose message size would not fit 32 bits has no block: refused as an
// allocation failure before the input is read.
TEST_F(CapsuleTest, SizesBeyondThirtyTwoBitsAreAllocationFailures) {
  // Far smaller than the claimed lengths, so copying the input before the size check would run
  // past its end.
  std::uint8_t small[4] = {};
  std::uint32_t returned = 0;
  // The message adds 24 bytes to the input. 0xFFFFFFE8 is the smallest length that overflows: the
  // sum is exactly 2^32, which would wrap to a size of 0. 0xFFFFFFFF would wrap to 23.
  for (std::uint32_t length : {0xFFFFFFFFu, 0xFFFFFFE8u}) {
    SetLastError(0);
    EXPECT_FALSE(session->EncapsuledDeviceIoControl(0x1, small, length, small, 4, &returned));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY) << length;
  }
  EXPECT_EQ(device->Calls(), 0u);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBefore);
}

TEST_F(CapsuleTest, NoDeviceInterfaceStoresItsTextAndLeavesTheLastErrorAlone) {
  CMiscCommon orphan(nullptr);
  // The session is complete apart from its device, so the call passes the session check and fails
  // for want of the interface alone.
  Peer::Establish(orphan, kTestSession, kTestKey);
  Bytes packet = TimerPacket(CameraLightTimerPacket::kRead, 0);
  std::uint32_t returned = 0;
  SetLastError(kUnset);
  EXPECT_FALSE(orphan.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                packet.data(), 10, &returned));
  EXPECT_EQ(GetLastError(), kUnset);
  EXPECT_EQ(Peer::ErrorText(orphan), u"m_DeviceIoControl is NULL");
  // Nothing was sent, so the id is still free for the next message.
  EXPECT_EQ(Peer::MessageId(orphan), 0u);
}

// A direct call to one of the two cipher steps with either its capsule or its session context
// absent. The flags capsule and context say what is present, and encrypt picks the step.
struct CipherRefusal {
  const char* name = nullptr;
  bool encrypt = false;
  bool capsule = false;
  bool context = false;
  MiscError result = MISC_SUCCESS;
  const char16_t* text = nullptr;
};
void PrintTo(const CipherRefusal& row, std::ostream* os) { *os << row.name; }

const CipherRefusal kCipherRefusals[] = {
    {.name = "EncryptWithoutACapsule", .encrypt = true, .capsule = false, .context = true,
     .result = MISC_INVALID_PARAMETER, .text = u"MiscCommon::CMiscCommon::_Encrypt: capsule is NULL"},
    {.name = "DecryptWithoutACapsule", .encrypt = false, .capsule = false, .context = true,
     .result = MISC_INVALID_PARAMETER, .text = u"MiscCommon::CMiscCommon::_Decrypt: capsule is NULL"},
    {.name = "EncryptWithoutAContext", .encrypt = true, .capsule = true, .context = false,
     .result = MISC_NOT_OPENED, .text = u"MiscCommon::CMiscCommon::_Encrypt: BlowFish Context is not initialized."},
    {.name = "DecryptWithoutAContext", .encrypt = false, .capsule = true, .context = false,
     .result = MISC_NOT_OPENED, .text = u"MiscCommon::CMiscCommon::_Decrypt: BlowFish Context is not initialized."},
};

class CipherRefusalTest : public CapsuleTest, public testing::WithParamInterface<CipherRefusal> {};

TEST_P(CipherRefusalTest, IsRefusedWithItsTextAndResult) {
  const CipherRefusal& row = GetParam();
  // A new session rather than the fixture's, which already has a context and could not show the
  // refusal without one.
  CMiscCommon s(device);
  if (row.context) Peer::Establish(s, 1, kTestKey);
  // A well-formed size for one cipher block, 12 + 8 + 4 = 24, so the length gives no reason to
  // refuse and the absent context must be the cause.
  Bytes capsule(24, 0);
  PutLe32(capsule, MessageCapsule::kTotalLength, 24);
  BYTE* p = row.capsule ? capsule.data() : nullptr;
  // The last two arguments of Decrypt are the buffer length, equal to the total in the header, and
  // a wanted output of 0 bytes. Encrypt takes the capsule alone.
  EXPECT_EQ(row.encrypt ? Peer::Encrypt(s, p) : Peer::Decrypt(s, p, 24, 0), row.result);
  EXPECT_EQ(Peer::ErrorText(s), row.text);
}

INSTANTIATE_TEST_SUITE_P(Capsules, CipherRefusalTest, testing::ValuesIn(kCipherRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
