#include "faxd/t30/receiving_machine.h"

#include <spandsp.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "faxd/inbox_index.h"
#include "faxd/page_pictures.h"
#include "faxd/t30/terminal.h"
#include "faxwire/fax_number.h"

namespace tormalin::t30 {

namespace fs = std::filesystem;

namespace {

void PhaseE(t30_state_t*, void* user, int) { static_cast<ReceivingMachine*>(user)->done = true; }

std::string InboxFolderName(const std::string& number) {
  std::string name = faxwire::FaxNumberDigits(number);
  return name.empty() ? "unknown" : name;
}

}  // namespace

bool receiving_machine_init(ReceivingMachine* m, const MachineParams& params) {
  m->params = params;
  const std::string ident = params.number.substr(0, 20);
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
      // Received beside the inbox and filed by one rename (faxd/inbox_index.h).
      m->partial = inbox::ReceivingPath(params.inbox, InboxFolderName(params.number) + "-" + name);
    }
    t30_set_rx_file(t30, m->partial.c_str(), -1);
    t30_set_rx_encoding(t30, T4_COMPRESSION_ITU_T6);
  }
  t30_set_phase_e_handler(t30, PhaseE, m);
  return true;
}

void receiving_machine_tick(ReceivingMachine* m, int samples) { t38_terminal_send_timeout(m->t38, samples); }

void receiving_machine_step(ReceivingMachine* m, std::int16_t* in, std::int16_t* out, int samples) {
  int n = fax_tx(m->fax, out, samples);
  for (int i = n < 0 ? 0 : n; i < samples; ++i) out[i] = 0;
  fax_rx(m->fax, in, samples);
}

void receiving_machine_hang_up(ReceivingMachine* m) {
  if (m->t30) t30_terminate(m->t30);
}

std::string receiving_machine_release(ReceivingMachine* m) {
  // Freeing the terminal closes the received file.
  if (m->fax) fax_free(m->fax);
  if (m->t38) t38_terminal_free(m->t38);
  m->fax = nullptr;
  m->t38 = nullptr;
  m->t30 = nullptr;
  std::string partial = std::move(m->partial), filed = std::move(m->filed);
  m->partial.clear();
  m->filed.clear();
  std::error_code ec;
  if (partial.empty()) return {};
  if (filed.empty()) {
    fs::remove(partial, ec);
    return {};
  }
  // The sign that pictures are coming stands before the fax does: a reader
  // of the inbox never sees the fax without either (faxd/page_pictures.h).
  faxd::PagePictures* pictures = m->params.pictures;
  std::string waiting = pictures ? faxd::page_pictures_folder(filed) : std::string();
  if (!waiting.empty()) fs::create_directory(waiting, ec);
  bool kept = false;
  std::string why;
  if (fs::exists(partial, ec) && fs::file_size(partial, ec) > 8)
    kept = inbox::FileReceived(partial, filed, std::time(nullptr), &why);
  if (!kept) {
    fs::remove(partial, ec);
    if (!waiting.empty()) fs::remove_all(waiting, ec);
    return {};
  }
  if (pictures) faxd::page_pictures_queue(pictures, filed);
  return filed;
}

}  // namespace tormalin::t30
