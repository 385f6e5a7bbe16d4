// The web extension's front end: the request's query parameters, the checks
// that refuse a request before anything is touched, and the redirect that
// ends every request.
//
// Everything here lives in namespace tormalin, except the three exported
// entry points (declared at the end of this header), which keep their plain
// platform names.
#pragma once

#include "platform/isapi.h"
#include "platform/win32.h"
#include "status/status_files.h"

namespace tormalin {

inline constexpr char DefaultPage[] = "ready.asp";

// A fax number longer than this does not fit the 255-byte text fields; such
// a request is refused rather than cut (the session identifier's bound is
// MaxSessionLength, status/status_files.h).
inline constexpr unsigned MaxFaxnoLength = 254;

// Each field points into the request's query text (split in place) or at its
// constant default ("ready.asp", "", ""); valid while the query text lives.
struct RequestParameters {
  const char* Page;
  const char* Faxno;
  const char* Session;
};

// Splits queryString in place on '&' and '=' and reads the keys Page, Faxno
// and Session with ReadQueryFields (status/status_files.h), the reader the
// host's status page also uses. Never reads past its NUL. When the last item
// is a key with nothing after it ("Faxno=1&Session"), that key keeps the
// value it had before (its default or an earlier occurrence).
RequestParameters ParseRequestParameters(char* queryString);

// SessionIsAcceptable (status/status_files.h: no backslash, slash or colon,
// at most 236 characters, not the activity log's name without ".log" in any
// letter case), and also false when Faxno has more than 254
// characters. A refused request is answered with upload code 3, like a bad
// session identifier.
bool RequestIsAcceptable(const RequestParameters& parameters);

// Writes the whole "301 Redirected" response with one WriteClient.
// A page that could leave the site (a scheme, "//", a backslash, control
// bytes) is replaced by the default page. Title and errorText are
// percent-encoded; page and faxno pass as they came. CR and LF are left out
// of every value. The response is at most 1023 bytes and always ends with its
// empty line: when it would not fit, errorText and then title are shortened.
void WriteRedirect(EXTENSION_CONTROL_BLOCK* request, const char* page, const char* faxno,
                   const char* title, LONG uploadError, LONG faxError, const char* errorText);

}  // namespace tormalin

// The three exported entry points (GetExtensionVersion, HttpExtensionProc,
// TerminateExtension) keep the platform's names and signatures, outside the
// namespace: platform/isapi.h (<httpext.h> on Windows) declares them and
// extension/entry_points.cpp defines them.
