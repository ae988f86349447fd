/*
 * Tests finding devices by interface class and opening them by path, both against a registry the
 * tests fill themselves. Each publication object keeps its entry listed while it lives, so tests
 * hold it in a local and leave the registry empty at the end. A search delivers its errors through
 * the returned operation. An opening can fail at creation, in the wait or when the result is
 * fetched, and the tests tell these stages apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/exception.h"
#include "platform/devices/device_access.h"
#include "platform/devices/device_information.h"
#include "platform/devices/device_registry.h"

namespace {

using namespace rt::devices;

// The same GUID appears in kFilter, and the two must change together or searches find nothing.
constexpr char16_t kClass[] = u"{11111111-2222-3333-4444-555566667777}";
constexpr char16_t kFilter[] = u"System.Devices.InterfaceClassGuid:=\"{11111111-2222-3333-4444-555566667777}\"";

// A device used only for its identity: tests compare its pointer and need no real I/O.
class NullDevice final : public rt::implements<NullDevice, IDeviceIoControl> {
 public:
  HRESULT DeviceIoControlSync(std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t,
                              std::uint32_t*) override {
    return S_OK;
  }
};

// Keep the returned object: destroying it withdraws the entry, so a discarded result would publish
// nothing lasting. createResult is the code CreateDeviceAccessInstance returns for this id.
DeviceInterfacePublication Publish(const char16_t* id, const char16_t* cls, bool enabled, DeviceOpener open,
                                   HRESULT createResult = S_OK) {
  return PublishDeviceInterface(
      {.id = id, .interfaceClass = cls, .enabled = enabled, .open = std::move(open), .createResult = createResult});
}

// Blocks until the search is done and rethrows its failure. Ids and enabled flags are copied out
// in order, so a test can compare whole lists.
std::vector<std::pair<std::u16string, bool>> Find(const rt::hstring& filter) {
  auto c = DeviceInformation::FindAllAsync(filter).get();
  std::vector<std::pair<std::u16string, bool>> out;
  for (std::uint32_t i = 0; i < c->Size(); ++i) out.emplace_back(c->GetAt(i)->Id().str(), c->GetAt(i)->IsEnabled());
  return out;
}

// B differs from the class sought only in its last digit and is left out. C is disabled yet still
// found, because the filter looks at the class alone.
TEST(DeviceInformation, FilterSelectsTheClassInPublicationOrder) {
  auto a = Publish(u"A", kClass, true, FailsToOpen(E_FAIL));
  auto other = Publish(u"B", u"{11111111-2222-3333-4444-555566667778}", true, FailsToOpen(E_FAIL));
  auto c = Publish(u"C", u"{11111111-2222-3333-4444-555566667777}", false, FailsToOpen(E_FAIL));
  using Found = std::vector<std::pair<std::u16string, bool>>;
  EXPECT_EQ(Find(kFilter), (Found{{u"A", true}, {u"C", false}}));
  // The GUID compares without regard to case.
  EXPECT_EQ(Find(u"System.Devices.InterfaceClassGuid:=\"{11111111-2222-3333-4444-555566667777}\"").size(), 2u);
  // Ends the publication early, while the object itself is still in scope.
  c.Withdraw();
  EXPECT_EQ(Find(kFilter), (Found{{u"A", true}}));
  auto collection = DeviceInformation::FindAllAsync(kFilter).get();
  // One entry is left, so index 1 is the first one past the end.
  try {
    collection->GetAt(1);
    FAIL();
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), E_BOUNDS);
  }
}

TEST(DeviceInformation, UpperAndLowerCaseClassesMatch) {
  auto a = Publish(u"A", u"{80DCC0C5-BD3E-4BC0-8A06-11EAE4AE7224}", true, FailsToOpen(E_FAIL));
  EXPECT_EQ(Find(u"System.Devices.InterfaceClassGuid:=\"{80dcc0c5-bd3e-4bc0-8a06-11eae4ae7224}\"").size(), 1u);
}

TEST(DeviceInformation, UnreadableFilterFailsWithInvalidArg) {
  // Apart from the empty string, each row breaks the accepted form in one way: no quotes, no
  // braces, a digit too few, a non-hex digit, a plus for a hyphen, a leading space, trailing text
  // or another property. The parser has to match the whole string exactly.
  const char16_t* bad[] = {
      u"",
      u"System.Devices.InterfaceClassGuid:={11111111-2222-3333-4444-555566667777}",
      u"System.Devices.InterfaceClassGuid:=\"11111111-2222-3333-4444-555566667777\"",
      u"System.Devices.InterfaceClassGuid:=\"{11111111-2222-3333-4444-55556666777}\"",
      u"System.Devices.InterfaceClassGuid:=\"{11111111-2222-3333-4444-55556666777g}\"",
      u"System.Devices.InterfaceClassGuid:=\"{11111111+2222-3333-4444-555566667777}\"",
      u" System.Devices.InterfaceClassGuid:=\"{11111111-2222-3333-4444-555566667777}\"",
      u"System.Devices.InterfaceClassGuid:=\"{11111111-2222-3333-4444-555566667777}\" OR x",
      u"System.ItemNameDisplay:=\"{11111111-2222-3333-4444-555566667777}\"",
  };
  for (const char16_t* f : bad) {
    // Kept outside the try block: a bad filter must not throw here but only when the result is
    // fetched.
    auto op = DeviceInformation::FindAllAsync(f);
    try {
      op.get();
      ADD_FAILURE() << rt::to_string(f);
    } catch (const platform::hresult_error& e) {
      EXPECT_EQ(e.code(), E_INVALIDARG) << rt::to_string(f);
    }
  }
}

TEST(DeviceInformation, SearchFailureHookFailsTheNextSearchOnly) {
  // The cancellation code is special: it turns into operation_canceled and the Canceled status,
  // whereas the access-denied code below arrives as an ordinary hresult_error.
  test::FailNextDeviceSearch(HRESULT_FROM_WIN32(ERROR_CANCELLED));
  auto op = DeviceInformation::FindAllAsync(kFilter);
  EXPECT_THROW(op.get(), rt::operation_canceled);
  EXPECT_EQ(op.Status(), rt::AsyncStatus::Canceled);
  test::FailNextDeviceSearch(E_ACCESSDENIED);
  op = DeviceInformation::FindAllAsync(kFilter);
  try {
    op.get();
    FAIL();
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), E_ACCESSDENIED);
  }
  EXPECT_EQ(Find(kFilter).size(), 0u);  // the hook is used once
}

// An empty id and a class without braces are refused at once with an exception, not at a later
// search.
TEST(DeviceInformation, PublishRejectsBadEntries) {
  EXPECT_THROW(Publish(u"", kClass, true, FailsToOpen(E_FAIL)), platform::hresult_error);
  EXPECT_THROW(Publish(u"A", u"11111111-2222-3333-4444-555566667777", true, FailsToOpen(E_FAIL)),
               platform::hresult_error);
}

// Opens id for access and reports CreateDeviceAccessInstance's, Wait's and GetResult's codes.
struct OpenOutcome {
  HRESULT create;
  HRESULT wait;
  HRESULT result;
  rt::com_ptr<IDeviceIoControl> device;
};

OpenOutcome Open(const char16_t* id, DWORD access, const IID& iid = IID_IDeviceIoControl) {
  // Zeroed fields read as S_OK, so wait and result mean nothing when create holds a failure;
  // callers must look at create first.
  OpenOutcome o{};
  ICreateDeviceAccessAsync* raw = nullptr;
  o.create = CreateDeviceAccessInstance(id, access, &raw);
  // Takes over the reference without adding one, so the operation is released on every return
  // path.
  auto op = rt::com_ptr<ICreateDeviceAccessAsync>::attach(raw);
  if (!op) return o;
  o.wait = op->Wait(INFINITE);
  void* out = nullptr;
  o.result = op->GetResult(iid, &out);
  // The cast fits only the default iid. For another interface the call is expected to fail and
  // leave out null, which stays null here.
  o.device = rt::com_ptr<IDeviceIoControl>::attach(static_cast<IDeviceIoControl*>(out));
  if (FAILED(o.result)) {
    EXPECT_EQ(out, nullptr);
  }
  return o;
}

TEST(DeviceAccess, OpeningReportsTheCodeOfEachStage) {
  auto device = rt::make<NullDevice>();
  // Atomic because the opener may run on a different thread from the check.
  std::atomic<DWORD> asked{0};
  auto ok = Publish(u"\\\\?\\OK", kClass, true, [&](DWORD access, rt::com_ptr<IDeviceIoControl>* out) {
    asked = access;
    *out = device;
    return S_OK;
  });
  auto denied = Publish(u"DENIED", kClass, true, FailsToOpen(E_ACCESSDENIED));
  // S_FALSE is a success code, so the caller still gets an operation and the device. The next
  // entry's E_UNEXPECTED is a failure, so the opening stops at creation.
  auto positive = Publish(u"POSITIVE", kClass, true, OpensTo(device), S_FALSE);
  auto refused = Publish(u"REFUSED", kClass, true, OpensTo(device), E_UNEXPECTED);
  // An exception from an opener must not escape; its code comes back from GetResult.
  auto throwing = Publish(u"THROWS", kClass, true, [](DWORD, rt::com_ptr<IDeviceIoControl>*) -> HRESULT {
    throw platform::hresult_error(E_BOUNDS);
  });
  auto empty = Publish(u"EMPTY", kClass, true, nullptr);

  OpenOutcome o = Open(u"\\\\?\\ok", GENERIC_READ | GENERIC_WRITE);  // paths compare without regard to case
  EXPECT_EQ(o.create, S_OK);
  EXPECT_EQ(o.wait, S_OK);
  EXPECT_EQ(o.result, S_OK);
  EXPECT_EQ(o.device.get(), static_cast<IDeviceIoControl*>(device.get()));
  EXPECT_EQ(asked.load(), GENERIC_READ | GENERIC_WRITE);

  // create: CreateDeviceAccessInstance's code; result: GetResult's, once the wait succeeded.
  struct Case {
    const char16_t* id;
    HRESULT create;
    HRESULT result;
  } cases[] = {
      {.id = u"DENIED", .create = S_OK, .result = E_ACCESSDENIED},
      {.id = u"POSITIVE", .create = S_FALSE, .result = S_OK},
      {.id = u"REFUSED", .create = E_UNEXPECTED, .result = S_OK},
      {.id = u"THROWS", .create = S_OK, .result = E_BOUNDS},
      {.id = u"EMPTY", .create = S_OK, .result = E_FAIL},
      {.id = u"MISSING", .create = S_OK, .result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
  };
  // An unpublished id such as MISSING also passes creation and the wait; its error appears only in
  // the result. Rows whose creation fails skip the later checks, as those stages never ran.
  for (const Case& c : cases) {
    OpenOutcome r = Open(c.id, GENERIC_READ);
    EXPECT_EQ(r.create, c.create) << rt::to_string(c.id);
    if (FAILED(c.create)) continue;
    EXPECT_EQ(r.wait, S_OK) << rt::to_string(c.id);
    EXPECT_EQ(r.result, c.result) << rt::to_string(c.id);
  }
  // The device opens, but it does not offer the requested interface, so only the last stage fails.
  EXPECT_EQ(Open(u"\\\\?\\OK", GENERIC_READ, IID{1, 2, 3, {}}).result, E_NOINTERFACE);

  // A non-null dummy shows that the failing call clears the output. It must never be dereferenced
  // or attached.
  ICreateDeviceAccessAsync* raw = reinterpret_cast<ICreateDeviceAccessAsync*>(1);
  EXPECT_EQ(CreateDeviceAccessInstance(nullptr, GENERIC_READ, &raw), E_INVALIDARG);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(CreateDeviceAccessInstance(u"\\\\?\\OK", GENERIC_READ, nullptr), E_POINTER);
}

TEST(DeviceAccess, PendingCanceledAndClosedOpeningsReportTheirCodes) {
  // Shared with openers that may still be finishing on the pool after the test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  rt::com_ptr<IDeviceIoControl> device = rt::make<NullDevice>();
  auto slow = Publish(u"SLOW", kClass, true, [release, device](DWORD, rt::com_ptr<IDeviceIoControl>* out) {
    // Blocks while the flag is false, and passes straight through once it is true. The captures
    // are by value because a canceled opening can still be waiting here after its operation has
    // ended.
    release->wait(false);
    *out = device;
    return S_OK;
  });
  ICreateDeviceAccessAsync* raw = nullptr;
  ASSERT_EQ(CreateDeviceAccessInstance(u"SLOW", GENERIC_READ, &raw), S_OK);
  auto op = rt::com_ptr<ICreateDeviceAccessAsync>::attach(raw);
  void* out = nullptr;
  // Fetching the result early reports E_PENDING and does not block; Wait(0) likewise only polls
  // and times out.
  EXPECT_EQ(op->GetResult(IID_IDeviceIoControl, &out), E_PENDING);
  EXPECT_EQ(op->Wait(0), HRESULT_FROM_WIN32(WAIT_TIMEOUT));
  // Cancel completes the operation although its opener is still blocked. Wait then returns S_OK
  // because it reports completion, not success; the cancellation shows in GetResult.
  EXPECT_EQ(op->Cancel(), S_OK);
  EXPECT_EQ(op->Wait(INFINITE), S_OK);
  EXPECT_EQ(op->GetResult(IID_IDeviceIoControl, &out), HRESULT_FROM_WIN32(ERROR_CANCELLED));
  *release = true;
  // Comes after the store, since a waiter woken while the flag was still false would go back to
  // sleep.
  release->notify_all();

  // The flag now stays true, so this second opening finishes by itself and Close acts on a
  // completed operation. Its result can no longer be fetched.
  ASSERT_EQ(CreateDeviceAccessInstance(u"SLOW", GENERIC_READ, &raw), S_OK);
  op = rt::com_ptr<ICreateDeviceAccessAsync>::attach(raw);
  EXPECT_EQ(op->Wait(INFINITE), S_OK);
  EXPECT_EQ(op->Close(), S_OK);
  EXPECT_EQ(op->GetResult(IID_IDeviceIoControl, &out), E_ILLEGAL_METHOD_CALL);
  EXPECT_EQ(out, nullptr);
}

TEST(DeviceRegistry, ConcurrentPublishingAndSearchingLeaveNothingBehind) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // The thread digit and the counter make each id unique, for example T2-17 for t = 2 and i
        // = 17.
        std::u16string id = u"T" + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u"-" +
                            rt::to_hstring(std::to_string(i)).str();
        auto p = Publish(id.c_str(), kClass, true, FailsToOpen(E_FAIL));
        // The entry of this thread is listed until p dies at the end of the iteration, so at least
        // one is found. Other threads may add theirs, so no exact number can be expected.
        EXPECT_GE(Find(kFilter).size(), 1u);
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 800 publications have been destroyed by now, so any entry left means a withdrawal was
  // lost.
  EXPECT_EQ(Find(kFilter).size(), 0u);
}

}  // namespace
