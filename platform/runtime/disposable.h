#pragma once
// The disposable contract: Dispose releases what an object holds, and a second
// call does nothing.
namespace rt {

class IDisposable {
 public:
  virtual ~IDisposable() = default;
  virtual void Dispose() = 0;
};

}  // namespace rt
