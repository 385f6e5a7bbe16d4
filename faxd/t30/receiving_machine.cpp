/*
 * Runs a SpanDSP terminal in answering mode, on audio or T.38, and hands what it received to the
 * inbox. Init picks the transport and the file to receive into; then audio is stepped or T.38 is
 * ticked until phase E sets the done flag. Release reads the session's results, frees the terminal
 * and only then files or deletes the received file.
 */
#include "faxd/t30/receiving_machine.h"

#include <spandsp.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "faxd/inbox/inbox_filing.h"
#include "faxd/inbox/inbox_index.h"
#include "faxd/t30/terminal.h"
#include "faxwire/fax_number.h"

namespace tormalin::t30 {

namespace fs = std::filesystem;

namespace {

// The engine keeps the machine's address for this callback, so the record must not move between
// init and release.
void PhaseE(t30_state_t*, void* user, int) { static_cast<ReceivingMachine*>(user)->done = true; }

// A number without digits still gets a folder of its own, so its faxes do not land in the inbox's
// root.
std::string InboxFolderName(const std::string& number) {
  std::string name = faxwire::FaxNumberDigits(number);
  return name.empty() ? "unknown" : name;
}

}  // namespace

bool receiving_machine_init(ReceivingMachine* m, const MachineParams& params) {
  m->params = params;
  // T.30 identifiers hold at most 20 characters. The inbox folder is still named from the full
  // number.
  const std::string ident = params.number.substr(0, 20);
  // Exactly one of the two terminals is opened. The T.30 engine is part of it, so m->t30 is
  // borrowed and never freed by itself.
  if (params.packets_out) {
    m->t38 = t38_terminal_open(false, ident, params.fine, params.packets_out);
    if (!m->t38) return false;
    m->t30 = t38_terminal_get_t30_state(m->t38);
  } else {
    m->fax = terminal_open(false, ident, params.fine);
    if (!m->fax) return false;
    m->t30 = fax_get_t30_state(m->fax);
  }
  t30_state_t* t30 = m->t30;
  if (params.receives) {
    // Without a receive file SpanDSP's DIS says "cannot receive": that is
    // the refusing machine.
    std::error_code ec;
    // With no inbox, m->filed stays empty, which tells release to delete the file instead of
    // filing it.
    if (params.inbox.empty()) {
      char templ[] = "/tmp/tormalin-rx-XXXXXX";
      int fd = mkstemp(templ);
      if (fd >= 0) close(fd);
      m->partial = templ;
    } else {
      fs::path folder = fs::path(params.inbox) / InboxFolderName(params.number);
      fs::create_directories(folder, ec);
      char stamp[32];
      std::time_t now = std::time(nullptr);
      std::tm utc{};
      gmtime_r(&now, &utc);
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
      std::string name = std::string(stamp) + "-" + std::to_string(params.job_id);
      m->filed = (folder / (name + ".tif")).string();
      // Received beside the inbox and filed by one rename (faxd/inbox/inbox_index.h).
      m->partial = inbox::ReceivingPath(params.inbox, InboxFolderName(params.number) + "-" + name);
    }
    // The -1 sets no page to stop after. The file is stored as T.6 whatever coding the line used.
    t30_set_rx_file(t30, m->partial.c_str(), -1);
    t30_set_rx_encoding(t30, T4_COMPRESSION_ITU_T6);
  }
  t30_set_phase_e_handler(t30, PhaseE, m);
  return true;
}

void receiving_machine_tick(ReceivingMachine* m, int samples) { t38_terminal_send_timeout(m->t38, samples); }

void receiving_machine_step(ReceivingMachine* m, std::int16_t* in, std::int16_t* out, int samples) {
  // The answer is taken before the sender's block is fed in, so it reflects input up to the
  // previous block. A short or failed fax_tx is filled up with silence.
  int n = fax_tx(m->fax, out, samples);
  for (int i = n < 0 ? 0 : n; i < samples; ++i) out[i] = 0;
  fax_rx(m->fax, in, samples);
}

void receiving_machine_hang_up(ReceivingMachine* m) {
  if (m->t30) t30_terminate(m->t30);
}

std::string receiving_machine_release(ReceivingMachine* m) {
  faxd::ReceivedFax fax;
  fax.partial = std::move(m->partial);
  fax.tiff = std::move(m->filed);
  fax.described = false;  // a far end's machine: what it printed, nothing more
  fax.line = "t30";
  fax.received_at = std::time(nullptr);
  // The statistics and the far identifier live in the terminal, so they are copied out before it
  // is freed. After a failed init there is no engine and the fields keep their defaults.
  if (m->t30) {
    t30_stats_t st;
    t30_get_transfer_statistics(m->t30, &st);
    fax.pages = st.pages_rx > 0 ? static_cast<unsigned>(st.pages_rx) : 0;
    fax.bit_rate = st.bit_rate > 0 ? static_cast<unsigned>(st.bit_rate) : 0;
    fax.ecm = st.error_correcting_mode != 0;
    if (const char* far = t30_get_rx_ident(m->t30)) fax.remote_id = far;
  }
  fax.modulation = m->t38 ? "T.38" : "audio";
  // Freeing the terminal closes the received file.
  if (m->fax) fax_free(m->fax);
  if (m->t38) t38_terminal_free(m->t38);
  m->fax = nullptr;
  m->t38 = nullptr;
  m->t30 = nullptr;
  m->partial.clear();
  m->filed.clear();
  // Nothing was set up to receive, as on a refusing machine or a second release.
  if (fax.partial.empty()) return {};
  if (fax.tiff.empty()) {
    std::error_code ec;
    fs::remove(fax.partial, ec);
    return {};
  }
  std::string why;
  if (faxd::FileReceivedFax(fax, m->params.pictures, &why) != faxd::Filing::Filed) return {};
  return fax.tiff;
}

}  // namespace tormalin::t30
