#include <cstring>

#include "fax/event_router.h"
#include "fax/fax_job.h"
#include "fax/fax_messages.h"
#include "platform/bounded_format.h"

namespace tormalin {

namespace {

// Unregisters the job's mailbox however the wait ends.
class Waiting {
 public:
  Waiting(EventRouter& router, DWORD jobId) : router_(router) { router_.Claim(mailbox_, jobId); }
  ~Waiting() { router_.Leave(mailbox_); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  EventRef Take() { return router_.Take(mailbox_); }

 private:
  EventRouter& router_;
  JobMailbox mailbox_;
};

}  // namespace

BOOL FaxJob::Send() {
  PFAX_JOB_PARAM jobParams = nullptr;
  PFAX_COVERPAGE_INFO coverPage = nullptr;
  if (!FaxCompleteJobParamsA(&jobParams, &coverPage)) {
    DWORD error = GetLastError();
    if (jobParams) FaxFreeBuffer(jobParams);
    if (coverPage) FaxFreeBuffer(coverPage);
    SetLastError(error);
    ReportError(FaxCodeFailed);
    return FALSE;
  }
  jobParams->RecipientNumber = FaxNumber;

  WriteMessage(fax_message::Sending);

  EventRouter& router = SessionRouter();
  router.BeginSubmission();
  DWORD jobId = 0;
  BOOL submitted = FaxSendDocumentA(FaxServer, DocumentPath, jobParams, nullptr, &jobId);
  // The releases below must not disturb the submission's last error.
  DWORD error = GetLastError();
  FaxFreeBuffer(jobParams);
  FaxFreeBuffer(coverPage);

  if (!submitted) {
    router.EndSubmission();
    SetLastError(error);
    ReportError(FaxCodeFailed);
    return FALSE;
  }

  // Registered before anything else, so events that reached the port before
  // the wait are claimed, not lost.
  Waiting waiting(router, jobId);

  char message[TextFieldSize];
  FormatBounded(message, sizeof message, fax_message::QueuedFormat, DocumentPath,
                FaxNumber, static_cast<int>(jobId));
  WriteMessage(message);

  for (bool ended = false; !ended;) {
    EventRef event = waiting.Take();
    if (!event) break;  // a failed take ends the loop at once
    ended = HandleEvent(*event->Event, event->DeviceStatus);
    // Releasing the reference releases the event (and its status) once no
    // other job holds it.
  }
  return submitted;
}

bool FaxJob::HandleEvent(const FAX_EVENT& event, const FAX_DEVICE_STATUS* status) {
  switch (event.EventId) {
    case FEI_COMPLETED:
      WriteMessage(fax_message::Sent);
      return true;
    case FEI_ABORTING:
      WriteMessage(fax_message::Aborting);
      FaxError = FaxCodeAborting;
      return true;
    case FEI_MODEM_POWERED_OFF:
      WriteMessage(fax_message::ModemOff);
      FaxError = FaxCodeModemOff;
      return true;
    case FEI_FAXSVC_ENDED:
      WriteMessage(fax_message::ServiceEnded);
      FaxError = FaxCodeServiceEnded;
      return true;
    default:
      break;
  }
  if (!ReadsDeviceStatus(event.EventId)) return false;  // ignored
  // An unreadable device status leaves the event without effect.
  if (!status) return false;
  ReportDeviceStatus(event.EventId, status);
  return FaxError != 0;
}

}  // namespace tormalin
