/*
 * Keeps a mode and a nesting count per thread, so no locking is needed; the mode matters only
 * while the count is above zero.
 */
#include "platform/runtime/apartment.h"

namespace {
struct ThreadApartment {
  RO_INIT_TYPE mode = RO_INIT_MULTITHREADED;
  unsigned count = 0;
};
thread_local ThreadApartment apartment;
}  // namespace

HRESULT RoInitialize(RO_INIT_TYPE initType) {
  if (initType != RO_INIT_SINGLETHREADED && initType != RO_INIT_MULTITHREADED) return E_INVALIDARG;
  if (apartment.count == 0) {
    apartment.mode = initType;
    apartment.count = 1;
    return S_OK;
  }
  if (apartment.mode != initType) return RPC_E_CHANGED_MODE;
  ++apartment.count;
  return S_FALSE;
}

void RoUninitialize() {
  // An extra call does nothing, where the unsigned count would otherwise wrap.
  if (apartment.count > 0) --apartment.count;
}
