// Who a fax submission is made for, as the program that hosts the extension
// knows it: the Linux platform layer's addition to the fax client API.
//
// The extension submits through FaxSendDocumentA on the thread its host
// called it on, and the fax client API has no field that names the end
// client (every web user reaches the service through the host's one
// connection). So the host names the client for the thread before it calls
// the extension (the HTTP client's address), and FaxSendDocumentA sends
// that tag with each submission made on the thread (faxwire submit_key
// Client), by which the service shares its render workers fairly between
// clients. The extension's own code stays as it is against the Windows
// interfaces; on Windows there is no tag.
#pragma once

#ifdef _WIN32
#error "platform/fax_client_tag.h belongs to the Linux platform layer"
#endif

#include <string>
#include <string_view>

namespace tormalin::platform {

// The tag of this thread's submissions; empty: none (the service counts all
// such submissions as one client). Longer than faxwire::ClientTagMax bytes
// is cut there.
void SetFaxClientTag(std::string_view tag);
std::string FaxClientTag();

// Names the client for the thread while it lives, then restores the tag
// there was.
class ScopedFaxClientTag {
 public:
  explicit ScopedFaxClientTag(std::string_view tag) : previous_(FaxClientTag()) { SetFaxClientTag(tag); }
  ~ScopedFaxClientTag() { SetFaxClientTag(previous_); }
  ScopedFaxClientTag(const ScopedFaxClientTag&) = delete;
  ScopedFaxClientTag& operator=(const ScopedFaxClientTag&) = delete;

 private:
  std::string previous_;
};

}  // namespace tormalin::platform
