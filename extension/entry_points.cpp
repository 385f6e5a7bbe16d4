// The extension's three entry points, and the order in which one request is
// served: parameters, refusal, upload, fax job, sending, redirect, then the
// clean-up of the two records in the reverse order of their construction.
#include "extension/extension.h"
#include "fax/fax_job.h"
#include "upload/upload_receiver.h"

namespace tormalin {
namespace {

constexpr char Description[] = "Tormalin web-to-fax gateway";

// The request's records live in this call's frame. Declared upload first,
// so the job is destroyed first: its "quit" record and pause come before the
// receiver deletes the status file.
void ServeAcceptedRequest(EXTENSION_CONTROL_BLOCK& request, const RequestParameters& parameters) {
  UploadReceiver upload(request, parameters.Session);
  FaxJob job(upload.GetDocumentPath(), parameters.Faxno, parameters.Session);
  if (upload.GetUploadError() == UploadSaved) job.Send();
  WriteRedirect(&request, parameters.Page, parameters.Faxno, upload.GetTitle(),
                upload.GetUploadError(), job.GetFaxError(), job.GetErrorText());
}

}  // namespace
}  // namespace tormalin

extern "C" {

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  if (version) {
    version->dwExtensionVersion = static_cast<DWORD>(MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR));
    tormalin::CopyBounded(version->lpszExtensionDesc, tormalin::Description);
  }
  return tormalin::OpenFaxSession();
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* request) {
  using namespace tormalin;
  RequestParameters parameters = ParseRequestParameters(request->lpszQueryString);
  if (!RequestIsAcceptable(parameters)) {
    // Nothing is read or touched for a refused request: only the redirect.
    WriteRedirect(request, parameters.Page, parameters.Faxno, "", UploadCannotCreate, 0, "");
    return HSE_STATUS_SUCCESS;
  }
  ServeAcceptedRequest(*request, parameters);
  return HSE_STATUS_SUCCESS;
}

BOOL WINAPI TerminateExtension(DWORD) {
  tormalin::CloseFaxSession();
  return TRUE;
}

}  // extern "C"
