// Document rendering for the fax service: turns what a user uploads into
// fax pages, or refuses it with a code and a reason.
//
// The type comes from the document's first bytes, never its name. Every
// page comes out as TIFF-F: 1728 pixels wide, 204 x 196 dpi, Group 4, one
// page per sheet (A4 or Letter), fitted to the sheet. Grey and colour are
// dithered so that photos, shading, grey scans and grey text survive the
// trip to black and white, while black text stays crisp (black is black in
// any dither): PDF and PostScript through Ghostscript's own halftoning,
// pictures and grey TIFFs by error diffusion (Floyd-Steinberg). A dithered
// area compresses less well than a flat one, so such pages take longer to
// send: the price of their not arriving as black or empty areas.
//
// Every converter is a child process under limits (faxd/render/child.h);
// PostScript is a program and runs only so. Ghostscript's processes are
// forked from one started Ghostscript when they can be
// (faxd/render/gs_starter.h): the same pages, without its start-up cost. The output's pages are counted
// and checked: a converter that exits 0 with no pages (a truncated PDF) is a
// refusal, and a document over the page cap is refused whole, never sent in
// part.
//
// State record in the shape of the service's other modules: Init, Release,
// and Render, the step that does one document.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "faxd/render/child.h"
#include "faxwire/job_log_format.h"

namespace tormalin::render {

// The platform's codes the submission answers with.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorNoAssociation = 1155;

enum class DocumentType { Unknown, Empty, Pdf, PostScript, Tiff, Png, Jpeg, Gif, Text, Office };
enum class PageSize { A4, Letter };

const char* DocumentTypeName(DocumentType type);

// What the first bytes of a document say it is. Text is recognised when the
// bytes are UTF-8 or Latin-1 without control bytes other than tab, line
// ends and form feed.
DocumentType SniffType(std::span<const unsigned char> head);

inline constexpr int kFaxWidth = 1728;
int PageLength(PageSize size);  // rows at 196 lines per inch

struct RenderOptions {
  PageSize page_size = PageSize::A4;
  int page_cap = 50;
  ChildLimits limits;                  // per converter run
  // Ghostscript writes a document's pages one by one: each page may take
  // this long (ChildLimits::page_seconds), the document as a whole
  // limits.wall_seconds. 0: the document's limit only.
  double page_seconds = 0;
  std::string scratch_root = "/tmp";   // each job gets an empty folder below it
  std::string office_program = "soffice";  // looked up on PATH; absent = office refused
  // PDF and PostScript go through this Ghostscript starter
  // (faxd/render/gs_starter.h), looked up beside the running program, then
  // on PATH; when it is missing or cannot take a document, gs is exec'd
  // per document. Empty: always exec'd.
  std::string gs_starter = "tormalin-gs-starter";
};

// What kind of refusal: decided here, where the refusal is, so that no
// reader of the service's answer or job log needs the text's words.
using Refusal = faxwire::job_log::Refusal;
using RefusalKind = faxwire::job_log::RefusalKind;

// Which limit or check ended a refused run: the refusal kind groups them
// for the job log and the reply (a wall time, a page's time, CPU and
// memory are all "too complex"); this code tells them apart for the
// service's own readers and tests, so that none of them needs the words.
// Each code has one sentence (RefusalText); the words are for people only.
enum class RenderStop {
  None,            // rendered
  Unreadable,      // the document cannot be read
  Empty,
  UnknownType,
  NoOfficeSuite,   // office documents without LibreOffice
  NoScratch,       // no scratch folder could be made
  NotText,         // sniffed as text, not decodable as such
  NoRoomForRuns,   // the text's runs do not fit the scratch folder
  PageCap,         // over the page cap
  WallTime,        // the document's wall time
  PageTime,        // a page's time (Ghostscript)
  Cpu,
  OutputSize,
  Memory,
  Crashed,         // a converter killed by a signal other than a limit's
  Cancelled,       // the service stopped
  CouldNotStart,   // a converter could not be started
  ConverterFailed, // a converter refused the document
  OfficeNotConverted,
  NoPages,         // a converter gave no pages
  PagesDoNotFit,   // pages that do not fit a fax
  CannotStore,     // the rendered pages cannot be stored
};

// The sentence of a stop. figure is the limit it names: the seconds of
// WallTime and PageTime, the MiB of Memory, the signal of Crashed, the
// pages of PageCap; unused by the others.
std::string RefusalText(RenderStop stop, DocumentType type, double figure = 0);

struct RenderResult {
  std::uint32_t error = kErrorSuccess;
  RefusalKind refusal;  // when refused
  RenderStop stop = RenderStop::None;  // which limit or check refused it
  std::string text;  // why, when refused: for people, RefusalText of stop
  DocumentType type = DocumentType::Unknown;
  int pages = 0;
  bool ok() const { return error == kErrorSuccess; }
};

// The words of the refusal over the page cap, for people: its kind is
// RefusalKind{Refusal::TooManyPages, page_cap}, its stop RenderStop::PageCap.
std::string PageCapText(int page_cap);

struct GsStarter;

// The options are fixed from Init to Release: the Ghostscript starter runs
// with the sheet and page cap Init saw.
struct Renderer {
  RenderOptions options;
  GsStarter* starter = nullptr;  // none: gs exec'd per document

  void Init(const RenderOptions& opts);
  void Release();

  // Renders input into a TIFF-F at output. On refusal output is not created.
  RenderResult Render(const std::string& input, const std::string& output) const;
};

// Pages of a TIFF whose every page already fits a fax: bilevel, 1728 wide,
// about 204 dpi across and 98 or 196 down. 0 when it does not fit (or is no
// TIFF). Reads tags only.
int CountFaxReadyPages(const std::string& path);

}  // namespace tormalin::render
