// The service's configuration, from its command line. This is the only
// state the service's modules share.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "faxd/line/line.h"
#include "faxd/render/render.h"
#include "faxwire/data_folders.h"
#include "options/option_table.h"

namespace tormalin::faxd {

// The number of cores, at least 1.
inline unsigned DefaultRenderWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
}

struct Config {
  // The defaults are the host's and the fax client's (faxwire/data_folders.h).
  std::string socket_path = faxwire::DefaultSocketPath();
  std::string spool_dir = faxwire::DefaultSpoolFolder();
  unsigned lines = 2;
  double speed = 1;            // line seconds per real second
  std::string network_file;    // "" = every valid number answers
  std::string inbox_dir;       // "" = <spool>/inbox, or the data folder's without --spool
  std::string tsid = "Tormalin";
  unsigned busy_retries = 0;
  double busy_retry_delay = 60;       // line seconds
  unsigned no_answer_retries = 0;
  double no_answer_retry_delay = 60;  // line seconds
  unsigned outage_retries = 3;        // after the network could not take the call
  double outage_retry_delay = 60;     // line seconds
  unsigned fallback_retries = 2;      // after a failed training or a call dropped in a page
  double fallback_retry_delay = 60;   // line seconds
  std::string log_file;        // "" = stderr
  int ready_fd = -1;           // -1 = none; told "ready" once the socket listens
  LineKind line_kind = LineKind::T30;
  // Every kind's settings from its options (faxd/line/line.h), which only the
  // kind reads: its header gives them to tests (modem_options_of,
  // sip_settings_of).
  LineKindSettings kind_settings;
  render::PageSize page_size = render::PageSize::A4;
  unsigned page_cap = 50;      // a longer document is refused whole
  std::string page_header = "Tormalin";  // "" = pages go without a header line
  double render_timeout = 120; // wall seconds per converter run
  unsigned render_memory_mib = 512;  // address space per converter run
  unsigned render_workers = DefaultRenderWorkers();
  unsigned render_share = 0;   // documents of one client at once; 0 = DefaultRenderShare
  double render_page_timeout = 30;  // wall seconds per page Ghostscript writes
  bool gs_starter = true;      // PDF and PostScript through tormalin-gs-starter
  unsigned client_backlog = 65536;  // messages queued for one client at most
  unsigned max_clients = 128;       // clients connected to the socket at once
  std::string on_job_end;      // "" = none; run as each job ends (faxd/job_end_hook.h)
};

enum class ParseResult { Run, Help, Error };

// The options come from one table (config.cpp): a row per option, grouped
// as the service's, each line kind's (its line level's options, in the
// table of kinds' order) and the documents'. On Error, `*error` names the
// option or value at fault.
ParseResult ParseCommandLine(const std::vector<std::string>& args, Config* config, std::string* error);
// --help: every row with its default.
std::string UsageText();
// The rows' names, value hints, defaults and help, in --help's order.
std::vector<options::OptionText> CommandLineOptions();

}  // namespace tormalin::faxd
