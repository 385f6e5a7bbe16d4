// LocalAlloc/LocalFree: fixed blocks only, from the C heap, so that a block
// allocated on one side of the host/extension boundary can be freed on the other.
#include <cstdlib>

#include "platform/testing.h"

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  DWORD error = 0;
  if (tormalin::testing::ShouldFail(tormalin::testing::Call::LocalAlloc, nullptr, &error)) {
    SetLastError(error);
    return nullptr;
  }
  if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != LMEM_FIXED) {
    // Movable blocks have no place in this layer.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SIZE_T size = uBytes == 0 ? 1 : uBytes;
  void* block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}
