/*
 * Lays out a temporary folder as drive C for the fax tests and reads back what a job leaves there.
 * Files are reached through host paths, while jobs are handed the matching c:\winnt\temp path. Log
 * reading chains the file reader and the line parser, so an absent log gives an empty list, not an
 * error.
 */
#include "tests/fax/fax_test_support.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <cstdio>

namespace faxtest {

namespace fs = std::filesystem;

DriveC::DriveC() {
  // With an empty path, root_ would be relative and winnt/temp would land in the current
  // directory.
  if (drive_.path().empty()) std::abort();
  root_ = drive_.path();
  fs::create_directories(root_ / "winnt" / "temp");
}

fs::path DriveC::WorkingFile(const std::string& name) const { return root_ / "winnt" / "temp" / name; }

std::string DriveC::PutDocument(const std::string& name, const std::string& content) const {
  // The unnamed stream closes with this statement, so the content is written before the path is
  // returned.
  std::ofstream(WorkingFile(name), std::ios::binary) << content;
  return "c:\\winnt\\temp\\" + name;
}

bool DriveC::Exists(const std::string& name) const { return fs::exists(WorkingFile(name)); }

std::string DriveC::Read(const std::string& name) const { return ReadBytes(WorkingFile(name)); }

std::vector<std::string> DriveC::LoggedMessages(const std::string& sessionId) const {
  return SessionMessages(Read("Tormalin.log"), sessionId);
}

std::string ReadBytes(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return "<missing>";
  std::string bytes;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, n);
  std::fclose(file);
  return bytes;
}

std::vector<std::string> SessionMessages(const std::string& log, const std::string& sessionId) {
  // A line: "dd.mm.yyyy hh:mm:ss <session>: \"<message>\"\r\n"; a message may
  // hold line breaks, so a line ends only where the next one starts.
  static const std::regex line(
      R"((\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d) ([^:\r\n]*): \"([\s\S]*?)\"\r\n(?=\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d |$))");
  std::vector<std::string> messages;
  // The lookahead leaves the next line's stamp unconsumed, so the next match can start on it.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    if ((*it)[2] == sessionId) messages.push_back((*it)[3]);
  return messages;
}

std::string Visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace faxtest
