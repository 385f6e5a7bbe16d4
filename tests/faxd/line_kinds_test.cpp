// The table of line kinds (faxd/line_kinds.cpp) and each kind's line level
// (faxd/line/line.h): its name, what it can do, and its options as --help lists
// them; the level's resources as the service holds them; and the scripted
// kind, which joins the service by its folder and a row of the table
// alone, as a new kind would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "faxd/config.h"
#include "faxd/line/line.h"
#include "faxd/modem/modem.h"

namespace tormalin::faxd {
namespace {

struct KindRow {
  const char* name;
  bool takes_calls;
  bool draws_page_header;
  bool reports_rings;
  bool t38_step;  // with its default settings
  bool opens;     // holds resources while the service runs
  std::vector<std::string> options;
};

const KindRow kKindRows[] = {
    {"t30", false, true, false, false, true, {"--t30-medium"}},
    {"scripted", false, true, false, false, false, {}},
    {"modem", true, false, true, false, true,
     {"--modem", "--modem-speed", "--modem-flow", "--modem-init", "--modem-ecm", "--modem-modulations",
      "--dial-prefix", "--answer-rings", "--lock-dir"}},
    {"sip", true, false, false, true, true,
     {"--sip-listen", "--sip-proxy", "--sip-account", "--sip-realm", "--sip-password-file", "--sip-register",
      "--sip-keepalive", "--rtp-ports", "--sip-allow", "--sip-incoming-lines", "--t38"}},
};

std::vector<std::string> OptionNames(const LineKindOps* kind) {
  std::vector<std::string> names;
  if (kind->level && kind->level->options.texts)
    for (const options::OptionText& text : kind->level->options.texts()) names.emplace_back(text.name);
  return names;
}

TEST(LineKinds, EachKindsNameCapabilitiesAndOptions) {
  ASSERT_EQ(line_kinds().size(), std::size(kKindRows));
  const std::string help = UsageText();
  std::string line_help;
  for (const options::OptionText& text : CommandLineOptions())
    if (text.name == "--line") line_help = text.help;
  Config defaults;
  std::string error;
  ASSERT_EQ(ParseCommandLine({}, &defaults, &error), ParseResult::Run) << error;
  for (std::size_t i = 0; i < std::size(kKindRows); ++i) {
    const KindRow& row = kKindRows[i];
    const LineKindOps* kind = line_kinds()[i];
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(kind->name, row.name);
    EXPECT_EQ(line_kind_find(row.name), kind);
    ASSERT_NE(kind->level, nullptr) << "every kind of the table has a line level";
    EXPECT_EQ(kind->answer != nullptr, row.takes_calls);
    EXPECT_EQ(line_kind_draws_page_header(LineKind{kind}), row.draws_page_header);
    EXPECT_EQ(kind->level->rings != nullptr, row.reports_rings);
    EXPECT_EQ(line_kind_t38_step(LineKind{kind}, defaults.kind_settings), row.t38_step);
    EXPECT_EQ(kind->level->open != nullptr, row.opens);
    EXPECT_EQ(OptionNames(kind), row.options);
    for (const std::string& option : row.options)
      EXPECT_NE(help.find("\n  " + option + " "), std::string::npos) << option << " in --help";
    // Its --line value is described by the kind itself.
    EXPECT_NE(line_help.find(std::string(row.name) + " " + kind->level->help), std::string::npos) << line_help;
  }
}

// --help lists the kinds' options after --line, kind by kind in the
// table's order, and before the documents' options.
TEST(LineKinds, TheirOptionsFollowLineInTheTablesOrder) {
  std::vector<std::string> listed;
  for (const options::OptionText& text : CommandLineOptions()) listed.emplace_back(text.name);
  auto at = [&](const std::string& name) { return std::find(listed.begin(), listed.end(), name) - listed.begin(); };
  std::ptrdiff_t next = at("--line") + 1;
  for (const KindRow& row : kKindRows)
    for (const std::string& option : row.options) EXPECT_EQ(at(option), next++) << option;
  EXPECT_EQ(at("--page-size"), next);
}

TEST(LineKinds, T38StepFollowsTheSipSettings) {
  const LineKind sip{line_kind_find("sip")};
  Config off;
  std::string error;
  ASSERT_EQ(ParseCommandLine({"--line", "sip", "--t38", "off"}, &off, &error), ParseResult::Run) << error;
  EXPECT_FALSE(line_kind_t38_step(sip, off.kind_settings));
  EXPECT_TRUE(line_kind_t38_step(sip, LineKindSettings{})) << "T.38 is preferred by default";
}

TEST(LineKinds, AModemLinesNameAndRingsAreItsModems) {
  const LineKind modem{line_kind_find("modem")};
  ModemLine line;
  line.settings.device = "/dev/ttyACM7";
  line.settings.answer_rings = 4;
  EXPECT_EQ(line_kind_line_name(modem, &line, 3), "Tormalin modem /dev/ttyACM7");
  EXPECT_EQ(line_kind_rings(modem, &line), 4u);
  EXPECT_EQ(line_kind_line_name(LineKind::T30, nullptr, 3), "Tormalin line 3");
  EXPECT_EQ(line_kind_rings(LineKind::T30, nullptr), 0u);
  std::string why;
  EXPECT_FALSE(line_check(modem, nullptr, &why));
  EXPECT_EQ(why, "the line has no modem");
  EXPECT_TRUE(line_check(LineKind::T30, nullptr, &why)) << "a virtual line does not fail so";
}

// A kind's resources as the service holds them: opened once with the
// kind's settings, each line's own record handed out, a line without its
// resource offline, closed once.
std::vector<std::string> journal;

struct ProbeLines {
  std::vector<int> lines;
};

bool ProbeOpen(const LineKindOpen& open, void** record, std::string* error) {
  journal.push_back("open " + std::to_string(open.lines));
  if (open.lines == 0) {
    *error = "no probe line can be had";
    return false;
  }
  auto* lines = new ProbeLines;
  for (unsigned i = 0; i < open.lines; ++i) lines->lines.push_back(static_cast<int>(i) * 10);
  *record = lines;
  return true;
}
void ProbeClose(void* record) {
  journal.push_back("close");
  delete static_cast<ProbeLines*>(record);
}
void* ProbeLine(void* record, unsigned index) { return &static_cast<ProbeLines*>(record)->lines[index]; }
std::string ProbeOffline(const void*, unsigned index) { return index == 1 ? "held by another program" : ""; }

constexpr LineLevelOps kProbeLevel = [] {
  LineLevelOps level;
  level.open = ProbeOpen;
  level.close = ProbeClose;
  level.line = ProbeLine;
  level.offline = ProbeOffline;
  return level;
}();

LineKindOps ProbeKind() {
  LineKindOps ops;
  ops.name = "probe";
  ops.level = &kProbeLevel;
  return ops;
}

TEST(LineKindLevel, ResourcesOpenOnceAndEachLineHasItsOwn) {
  journal.clear();
  const LineKindOps probe = ProbeKind();
  {
    LineKindLines lines;
    std::string error;
    ASSERT_TRUE(line_kind_open(&lines, LineKind{&probe}, LineKindSettings{}, 3, nullptr, &error)) << error;
    EXPECT_EQ(*static_cast<int*>(line_kind_line(&lines, 2)), 20);
    EXPECT_EQ(line_kind_offline(&lines, 0), "");
    EXPECT_EQ(line_kind_offline(&lines, 1), "held by another program");
    line_kind_close(&lines);
    EXPECT_EQ(line_kind_line(&lines, 2), nullptr) << "nothing is handed out once closed";
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"open 3", "close"})) << "closed once, not again as it goes";

  journal.clear();
  {
    LineKindLines lines;
    std::string error;
    EXPECT_FALSE(line_kind_open(&lines, LineKind{&probe}, LineKindSettings{}, 0, nullptr, &error));
    EXPECT_EQ(error, "no probe line can be had");
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"open 0"})) << "what never opened is not closed";

  // A kind with nothing to hold opens without a record.
  LineKindLines scripted;
  std::string error;
  EXPECT_TRUE(line_kind_open(&scripted, LineKind{line_kind_find("scripted")}, LineKindSettings{}, 2, nullptr, &error));
  EXPECT_EQ(line_kind_line(&scripted, 0), nullptr);
  EXPECT_EQ(line_kind_offline(&scripted, 0), "");
}

// The scripted kind joins the service as a new kind would: everything of
// it lives in faxd/scripted/, and outside that folder no code names it but
// its row of the table of kinds (with its header) and the folder's
// add_subdirectory (the service's README describes it, as it does every
// kind). It still reaches --line and --help through the table.
TEST(ScriptedKind, JoinsByItsFolderAndOneRowOfTheTable) {
  namespace fs = std::filesystem;
  const fs::path faxd = fs::path(TORMALIN_SOURCE_DIR) / "faxd";
  std::vector<std::string> mentions;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(faxd)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), faxd);
    if (*relative.begin() == "scripted" || relative.extension() == ".md") continue;
    std::ifstream file(entry.path());
    std::string text;
    while (std::getline(file, text))
      if (text.find("scripted_line") != std::string::npos || text.find("kScriptedLine") != std::string::npos ||
          text.find("ScriptedCall") != std::string::npos || text.find("(scripted)") != std::string::npos)
        mentions.push_back(relative.string() + ": " + text);
  }
  std::sort(mentions.begin(), mentions.end());
  EXPECT_EQ(mentions, (std::vector<std::string>{"CMakeLists.txt: add_subdirectory(scripted)",
                                                "line_kinds.cpp:     &kScriptedLine,",
                                                "line_kinds.cpp: #include \"faxd/scripted/scripted_line.h\""}));

  Config config;
  std::string error;
  ASSERT_EQ(ParseCommandLine({"--line", "scripted"}, &config, &error), ParseResult::Run) << error;
  EXPECT_STREQ(config.line_kind.ops->name, "scripted");
  EXPECT_NE(UsageText().find("; scripted acts the far ends"), std::string::npos);
}

}  // namespace
}  // namespace tormalin::faxd
