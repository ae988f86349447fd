#pragma once
// A replaced global operator new for allocation-failure loops: while armed, the
// Nth allocation from now on any thread fails (nullptr from the nothrow forms,
// std::bad_alloc from the others). A thread inside a NewNotCounted scope (a
// peer standing in for the driver or the host) is neither counted nor failed.
// Blocks come from malloc, so the sanitizers still see every one.
//
// Only a test program that compiles failing_new.cpp into itself gets it.
namespace test_support {

// Arms the hook: the nth counted allocation from now fails (n >= 1).
void FailNthNew(long n) noexcept;
// Disarms it; true when the armed allocation failed since FailNthNew.
bool StopFailingNew() noexcept;

// Allocations on this thread while it lives are not the system's under test.
class NewNotCounted {
 public:
  NewNotCounted() noexcept;
  ~NewNotCounted();
  NewNotCounted(const NewNotCounted&) = delete;
  NewNotCounted& operator=(const NewNotCounted&) = delete;
};

}  // namespace test_support
