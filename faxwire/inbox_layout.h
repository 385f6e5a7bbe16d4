// The inbox's files, as the fax service writes them and the host reads,
// lists and deletes them (host/inbox_page.h, host/inbox_delete.h): one
// spelling of each name and of the cut-off marker's text, shared by both.
//
// A fax is <folder>/<stem>.tif below the inbox: <folder> is kReceivedFolder
// for what the service's real lines received, else the number of the
// virtual fax machine that keeps the copy. Beside it:
//   <stem>-<page>.png     its pages' pictures, numbered from 1 without gaps
//                         once made (faxd/inbox/page_pictures.h)
//   .<stem>.pictures      a hidden folder while the pictures are being made
//   .<stem>.cut-off       for a fax the far end filed in part: the pages
//                         sent and the document's pages, two decimal
//                         numbers separated by a space and ended by "\n"
//                         (faxd/job_end_hook.h)
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tormalin::faxwire::inbox_layout {

// The real lines' folder, and the word the inbox's list names that line by.
inline constexpr const char* ReceivedFolder = "received";

inline std::string FaxName(std::string_view stem) { return std::string(stem) + ".tif"; }

inline std::string PictureName(std::string_view stem, unsigned page) {
  return std::string(stem) + "-" + std::to_string(page) + ".png";
}

// A name of the form PictureName gives the fax of this stem: the stem, "-",
// digits, ".png".
inline bool IsPictureOf(std::string_view name, std::string_view stem) {
  constexpr std::string_view kEnd = ".png";
  if (name.size() <= stem.size() + 1 + kEnd.size() || name.substr(0, stem.size()) != stem ||
      name[stem.size()] != '-' || name.substr(name.size() - kEnd.size()) != kEnd)
    return false;
  for (char c : name.substr(stem.size() + 1, name.size() - stem.size() - 1 - kEnd.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

inline std::string PicturesFolderName(std::string_view stem) { return "." + std::string(stem) + ".pictures"; }

inline std::string CutOffMarkerName(std::string_view stem) { return "." + std::string(stem) + ".cut-off"; }

// The cut-off marker's figures.
struct CutOff {
  unsigned pages_sent = 0;
  unsigned pages = 0;
  bool operator==(const CutOff&) const = default;
};

inline std::string CutOffText(const CutOff& cut) {
  return std::to_string(cut.pages_sent) + " " + std::to_string(cut.pages) + "\n";
}

// nullopt for a text that is no marker's; a marker written in part reads
// as the figures it has.
inline std::optional<CutOff> ParseCutOff(std::string_view text) {
  auto number = [&](std::optional<unsigned>* out) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return false;
    *out = static_cast<unsigned>(std::strtoul(std::string(text.substr(0, digits)).c_str(), nullptr, 10));
    text.remove_prefix(digits);
    return true;
  };
  std::optional<unsigned> sent, pages;
  if (!number(&sent)) return std::nullopt;
  CutOff cut{*sent, 0};
  if (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
    if (number(&pages)) cut.pages = *pages;
  }
  return cut;
}

}  // namespace tormalin::faxwire::inbox_layout
