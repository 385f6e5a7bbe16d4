// What the fax client's event ids mean to their receivers, shared by the
// extension and by the Linux fax client so the two agree on which events are
// followed by a status read.
#pragma once

#include "platform/faxapi.h"

namespace tormalin {

// Whether a receiver reads the device's status after an event with this id:
// the events that change what the line is doing (dialing, sending, the
// failures, idle, powered on) and the queue's.
inline bool ReadsDeviceStatus(DWORD eventId) {
  switch (eventId) {
    case FEI_DIALING:
    case FEI_SENDING:
    case FEI_RECEIVING:
    case FEI_BUSY:
    case FEI_NO_ANSWER:
    case FEI_BAD_ADDRESS:
    case FEI_NO_DIAL_TONE:
    case FEI_DISCONNECTED:
    case FEI_FATAL_ERROR:
    case FEI_MODEM_POWERED_ON:
    case FEI_IDLE:
    case FEI_JOB_QUEUED:
      return true;
    default:
      return false;
  }
}

}  // namespace tormalin
