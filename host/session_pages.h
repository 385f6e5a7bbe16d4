// The pages and answers built on the host's view of fax requests
// (fax_sessions.h):
//   GET  /outcome?Session=ID  how far the session's fax has come, and once
//        its job has ended the outcome in words (JSON); 404 for a session
//        nobody knows;
//   POST /cancel?Session=ID   aborts the session's job (JSON);
//   GET  /sent                the sent faxes page;
//   GET  /sent/list?offset=N&limit=M  the sent faxes, newest first (JSON).
// A POST from another site never gets here: the host refuses it from its
// head (request_checks.h).
#pragma once

#include <memory>
#include <string>

#include "host/fax_sessions.h"
#include "host/options.h"
#include "host/sent_faxes.h"
#include "host/site_info.h"

struct mg_connection;
struct mg_context;

namespace tormalin::host {

class FaxSessions;
class SentFaxes;

struct SessionPages {
  FaxSessions* sessions = nullptr;
  SentFaxes* sent = nullptr;
  std::string site;  // the site's folder, which holds sent.html
};

// A JSON string of text that is UTF-8 where it is valid, Latin-1 elsewhere.
std::string JsonText(const std::string& text);

int HandleOutcome(mg_connection* conn, void* cbdata);
int HandleCancel(mg_connection* conn, void* cbdata);
int HandleSentPage(mg_connection* conn, void* cbdata);
int HandleSentList(mg_connection* conn, void* cbdata);

// Everything above, set up from the host's options: the sent list's
// database under the data folder, the logs followed, the handlers.
class SessionServices {
 public:
  // error names the file at fault.
  bool Open(const HostOptions& options, std::string& error);
  // Registers /outcome, /cancel, /sent, /sent/list and /site-info.
  void Register(mg_context* server);

 private:
  SentFaxes sent_;
  std::unique_ptr<FaxSessions> sessions_;
  SessionPages pages_;
  std::unique_ptr<SiteInfoSource> info_;
};

}  // namespace tormalin::host
