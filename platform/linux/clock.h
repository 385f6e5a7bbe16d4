// The layer's clock as the completion ports see it.
#pragma once

#include <cstdint>

namespace tormalin::platform {

struct VirtualTime {
  bool on = false;
  uint64_t epoch = 0;  // changes whenever the virtual clock is switched
  uint64_t ticks = 0;  // virtual milliseconds, not wrapped
};

VirtualTime CurrentVirtualTime();

// Called (outside the clock's lock) whenever virtual time moves or the
// clock is switched, so that waiters on virtual deadlines look again.
void SetClockMovedListener(void (*listener)());

}  // namespace tormalin::platform
