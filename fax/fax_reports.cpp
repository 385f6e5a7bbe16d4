/*
 * Turns a job's device events and failed calls into the shared message texts and hands each to
 * WriteMessage. HandleEvent takes the first path for events that read a device status, and Send
 * takes the second after restoring the last error. Both paths can set FaxError, which HandleEvent
 * reads to end the wait.
 */
#include <cstring>

#include "fax/fax_job.h"
#include "fax/fax_messages.h"
#include "platform/bounded_format.h"

namespace tormalin {

void FaxJob::ReportDeviceStatus(DWORD eventId, const FAX_DEVICE_STATUS* status) {
  char message[TextFieldSize];
  std::memset(message, 0, sizeof message);
  if (!status) return;
  switch (eventId) {
    case FEI_DIALING: {
      // The status may come without a number, null or empty; the request's own number then stands
      // in.
      const char* number = status->PhoneNumber && status->PhoneNumber[0] ? status->PhoneNumber : FaxNumber;
      FormatBounded(message, sizeof message, fax_message::DialingFormat, number);
      break;
    }
    case FEI_SENDING:
      FormatBounded(message, sizeof message, fax_message::PageFormat, static_cast<int>(status->CurrentPage),
                    static_cast<int>(status->TotalPages));
      break;
    case FEI_RECEIVING:
    case FEI_BUSY:
      FormatBounded(message, sizeof message, fax_message::StatusFormat, static_cast<LONG>(eventId));
      break;
    case FEI_NO_ANSWER:
    case FEI_BAD_ADDRESS:
    case FEI_NO_DIAL_TONE:
    case FEI_DISCONNECTED:
    case FEI_FATAL_ERROR:
      FormatBounded(message, sizeof message, fax_message::FailedFormat, static_cast<LONG>(eventId));
      // A set FaxError makes HandleEvent return true, which ends Send's loop; the other cases here
      // leave it alone.
      FaxError = FaxCodeFailed;
      break;
    case FEI_JOB_QUEUED:
      CopyBounded(message, fax_message::JobQueued);
      break;
    default:
      break;  // the message stays empty
  }
  WriteMessage(message);
}

void FaxJob::ReportError(LONG faxCode) {
  // Read first, because FormatMessageA and the calls after it may overwrite the thread's last
  // error.
  DWORD error = GetLastError();
  FaxError = faxCode;
  LPSTR systemText = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error,
                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&systemText), 0,
                 nullptr);
  std::memset(ErrorText, 0, sizeof ErrorText);
  if (systemText) CopyBounded(ErrorText, systemText);
  char message[TextFieldSize];
  FormatBounded(message, sizeof message, fax_message::ErrorFormat, ErrorText, error, faxCode);
  WriteMessage(message);
  LocalFree(systemText);
}

}  // namespace tormalin
