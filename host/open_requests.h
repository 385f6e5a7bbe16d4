// The extension's requests that have no answer yet. A stop that cannot wait
// for them any longer (the stop time-out, a second signal) answers each one
// with 503 and Retry-After before the host ends, so that no client is left
// with a connection closed without a word.
//
// A request is registered from the moment it waits to enter the extension
// until its call has ended. Every write of its answer (the extension's
// WriteClient, the host's own refusal or 500) first claims the answer; once
// the stop has answered a request, the claim fails and nothing more is
// written to it. The stop answers only requests whose answer nobody has
// begun, and writes its 503 straight to the connection's socket (civetweb's
// own writer belongs to the request's thread).
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>

struct mg_connection;

namespace tormalin::host {

inline constexpr int StopRetryAfterSeconds = 30;

class OpenRequests {
 public:
  class Entry {
   public:
    Entry(OpenRequests& all, const mg_connection* conn);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // Before the first byte of the answer, and before every later one:
    // false once the stop has answered the request (write nothing then).
    bool ClaimAnswer();

   private:
    friend class OpenRequests;
    OpenRequests& all_;
    std::mutex mutex_;
    bool claimed_ = false;   // an answer is under way
    bool answered_ = false;  // the stop's 503 went out
    bool html_ = false;      // the client accepts HTML
    std::string peer_;
    int peerPort_ = 0, localPort_ = 0;
  };

  // Answers every registered request whose answer nobody has begun with
  // 503 and Retry-After, ends each connection's sending side, and then for
  // up to linger takes what the clients still send (a close with unread
  // input would reset the connection and could lose the answer). The
  // number of requests answered.
  unsigned AnswerAll(std::chrono::milliseconds linger);

 private:
  std::mutex mutex_;
  std::set<Entry*> entries_;
};

}  // namespace tormalin::host
