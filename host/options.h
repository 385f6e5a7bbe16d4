// The host's command line: every option, its default, and the parse, from
// one table of rows (options.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options/option_table.h"

namespace tormalin::host {

struct HostOptions {
  std::string listen = "127.0.0.1:8080";
  std::string data;  // default: $XDG_STATE_HOME/tormalin, else ~/.local/state/tormalin
  std::string site;  // default: the site folder beside the build, else <data>/site
  std::string extension;  // default: tormalin.so beside the host
  std::string extensionUrl = "/fax";
  std::string driveC;      // default: <data>/drive-c
  std::string faxdSocket;  // default: <data>/faxd.sock with --data, else faxwire::DefaultSocketPath()
  std::string inbox;       // default: <data>/inbox
  std::string spool;       // default: <data>/spool
  std::string faxdProgram; // default: tormalin-faxd beside the host
  bool noFaxd = false;
  unsigned threads = 64;      // extension calls at once; above it 503
  unsigned pageThreads = 16;  // pages, /status and /inbox, never behind fax jobs
  uint64_t maxBody = 50ull * 1024 * 1024;
  std::string authFile;
  std::string authDomain = "tormalin";
  std::string accessLog;  // default: stderr
  std::string errorLog;   // default: stderr
  unsigned uploadDeadlineSeconds = 3600;
  uint64_t uploadMinRate = 4096;  // bytes per second, averaged over the window
  unsigned uploadRateWindowSeconds = 20;
  unsigned faxdStartSeconds = 20;
  // Names a request's Host may carry besides the loopback names and the
  // listen address (a proxy's public name).
  std::vector<std::string> serverNames;
  unsigned headerTimeoutSeconds = 10;    // from the connect to the end of the request head
  unsigned maxConnectionsPerClient = 32;  // open connections from one address
  unsigned maxUploadsPerClient = 8;       // request bodies arriving from one address
  unsigned stopTimeoutSeconds = 60;       // how long a stop waits for running requests
  unsigned recycleWaitSeconds = 30;       // how long a fax request waits for a restarted service
  unsigned faxdPingIntervalSeconds = 5;   // the fax service's probe; 0: off
  unsigned faxdPingTimeoutSeconds = 10;   // a ping unanswered this long: the service hangs
  unsigned mallocArenas = 4;              // the allocator's arenas, the main one included (memory_trim.h)
  unsigned memoryTrimSeconds = 5;         // the least time between two trims; 0: off
  std::vector<std::string> faxdArguments;  // everything after "--"
};

enum class ParseOutcome { Run, Help, Error };

// Fills options from argv and the defaults that depend on the environment
// (data folder, files beside the host). On Error, error names the option or
// value at fault.
ParseOutcome ParseHostOptions(int argc, char** argv, HostOptions& options, std::string& error);

// --help: every row of the option table (options.cpp) with its default.
std::string HelpText(const char* program);
// The table's names, value hints, defaults and help, in --help's order.
std::vector<options::OptionText> HostOptionTexts();

// A name --server-name accepts: a host name or address, without a port.
bool ServerNameIsValid(std::string_view name);

// The address of each entry of civetweb's comma-separated listen list
// ("HOST:PORT" or "PORT"), in order; empty for a bare port (every address).
std::vector<std::string_view> ListenAddresses(std::string_view listen);

// "HOST:PORT" or "PORT"; true when every address it names is loopback.
bool ListensOnLoopbackOnly(const std::string& listen);

}  // namespace tormalin::host
