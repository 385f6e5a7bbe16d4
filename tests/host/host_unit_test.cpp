// The host's pure parts: options, status records, the inbox listing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "faxwire/data_folders.h"
#include "host/client_counts.h"
#include "host/http_replies.h"
#include "host/inbox_page.h"
#include "host/options.h"
#include "host/status_page.h"
#include "tests/host/host_harness.h"

namespace tormalin::host {
namespace {

// The expected numbers follow one pattern: below half the pool an address may have its full
// per-client limit; from there on it gets the pool divided by the addresses plus one, at most that
// limit and at least 1.
TEST(UploadShares, EveryAddressUploadingLeavesRoomForOneMore) {
  // Eight addresses filling 64 slots in turn, one upload at a time, each
  // taking what it is let: the last address still finds slots free.
  ClientCounts uploads;
  unsigned inUse = 0;
  for (int address = 1; address <= 8; ++address)
    for (int i = 0; i < 64; ++i) {
      // inUse is captured by reference, so each request sees the current count; the added 1 is the
      // slot being asked for.
      auto share = [&](unsigned addresses) { return UploadShare(64, inUse + 1, addresses, 8); };
      // Each address asks 64 times, far beyond its share, and refused requests leave the count
      // alone. The first seven get 8 each, 56 together. For the eighth the share is 64 / 9 = 7,
      // which makes 63.
      if (uploads.TryAddWithin("10.0.0." + std::to_string(address), share)) ++inUse;
    }
  EXPECT_EQ(inUse, 63u);
  EXPECT_EQ(uploads.Of("10.0.0.1"), 8u) << "taken before the pool was under pressure";
  EXPECT_EQ(uploads.Of("10.0.0.8"), 7u);
  // The ninth address asks for the last slot: 64 / 10 allows it 6 and it holds none yet.
  EXPECT_TRUE(uploads.TryAddWithin("10.0.0.9", [&](unsigned addresses) {
    EXPECT_EQ(addresses, 9u) << "the address asking counts";
    return UploadShare(64, inUse + 1, addresses, 8);
  }));
  struct Case {
    unsigned pool, inUse, addresses, perClient, share;
  } cases[] = {
      {64, 31, 8, 8, 8},     // below half the pool: no pressure
      {64, 32, 8, 8, 7},     // 64 / 9
      {64, 64, 1, 64, 64},   // alone, as behind a proxy
      {64, 64, 2, 64, 21},
      {64, 64, 100, 8, 1},   // never less than one
      {1, 1, 2, 8, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UploadShare(c.pool, c.inUse, c.addresses, c.perClient), c.share)
        << c.pool << " " << c.inUse << " " << c.addresses;
  // The results fit a mark at seven eighths of the pool, 56 of 64 and 3.5 of 4, where reaching the
  // mark exactly does not yet count as nearly full.
  EXPECT_FALSE(PoolNearlyFull(64, 56));
  EXPECT_TRUE(PoolNearlyFull(64, 57));
  EXPECT_FALSE(PoolNearlyFull(4, 3));
  EXPECT_TRUE(PoolNearlyFull(4, 4));
}

TEST(StatusRecordJson, EveryRecordAReaderCanFind) {
  // The first line of a record is its phase. An upload record goes on with two numbers of 20
  // digits, enough for any 64-bit value, whose leading zeros have to go because JSON forbids them.
  // The large pair lies at and above the limits of 32-bit integers.
  struct Case {
    std::string record, json;
  } cases[] = {
      {"upload\n00000000000000000900\n00000000000000000450",
       R"({"phase":"upload","total":900,"received":450})"},
      {"upload\n00000000004294967295\n00000000002147483648",
       R"({"phase":"upload","total":4294967295,"received":2147483648})"},
      {"sendfax\nPage 1 of 2 is sent...", R"({"phase":"sendfax","message":"Page 1 of 2 is sent..."})"},
      {"sendfax\n", R"({"phase":"sendfax","message":""})"},
      {"sendfax", R"({"phase":"sendfax","message":""})"},  // between the two writes
      {"quit\nBye from faxserver", R"({"phase":"quit","message":"Bye from faxserver"})"},
      {"", R"({"phase":""})"},  // just created
      {"sendfax\n<b>Error:</b>&nbsp\"x\"\\\r\n\x01",
       R"({"phase":"sendfax","message":"<b>Error:</b>&nbsp\"x\"\\\u000d\n\u0001"})"},
      {"sendfax\nDocument <c:\\winnt\\temp\\s.\xe9t\xe9.pdf>",
       "{\"phase\":\"sendfax\",\"message\":\"Document <c:\\\\winnt\\\\temp\\\\s.\xc3\xa9t\xc3\xa9.pdf>\"}"},
  };
  // Markup passes unchanged, while quotes, backslashes and control characters are escaped. The
  // single byte E9, an e with acute accent in Latin-1, has to come out as the two UTF-8 bytes C3
  // A9.
  for (const Case& c : cases) EXPECT_EQ(StatusRecordJson(c.record), c.json) << c.record;
}

TEST(StatusSession, ReadLikeTheExtensionReadsItsQuery) {
  // The query is read as a row of words split at = and &, and the word after Session is taken. So
  // "Faxno=Session&Page=x" gives Page, and of two sessions the last one counts. No query or no
  // session gives an empty name, which is not a refusal; path separators and colons are refused.
  struct Case {
    const char* query;
    const char* session;  // null: refused
  } cases[] = {
      {"Session=s17", "s17"},
      {"session=abc&x=1", "abc"},
      {"Session=a&Session=b", "b"},
      {"Faxno=Session&Page=x", "Page"},  // a key where a value stands is read
      {"Session=%41", "%41"},  // never decoded
      {"", ""},
      {nullptr, ""},
      {"Session=..", ".."},
      {"Session=a/b", nullptr},
      {"Session=a\\b", nullptr},
      {"Session=c:x", nullptr},
      // The activity log is nobody's status: its stem in any case is refused.
      {"Session=Tormalin", nullptr},
      {"session=TORMALIN", nullptr},
      {"Session=tormalin&Faxno=1", nullptr},
      {"Session=Tormalin.", "Tormalin."},
  };
  for (const Case& c : cases) {
    std::optional<std::string> session = StatusSession(c.query);
    // The query of one case is null and must not be streamed as a string.
    EXPECT_EQ(session.has_value(), c.session != nullptr) << (c.query ? c.query : "null");
    if (session && c.session) {
      EXPECT_EQ(*session, c.session);
    }
  }
  // 236 characters is the longest name accepted. A longer one is refused as a whole; cut short, it
  // could name a different session.
  EXPECT_TRUE(StatusSession(("Session=" + std::string(236, 'a')).c_str()));
  EXPECT_FALSE(StatusSession(("Session=" + std::string(237, 'a')).c_str()));
}

// Builds an argv as main would get it, program name first. args is taken by value because the
// parser wants writable char pointers, and the copies live until the call returns. There is no
// closing null pointer, so the parser has to go by the count.
ParseOutcome Parse(std::vector<std::string> args, HostOptions& o, std::string& error) {
  std::string program = "tormalin-host";
  std::vector<char*> argv = {program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  return ParseHostOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(HostOptions, DefaultsAndFolderLayout) {
  HostOptions o;
  std::string error;
  // Only the data folder is given; drive-c, the socket and the inbox have to be derived from it.
  // The lone -- is not passed on with the service's arguments.
  ASSERT_EQ(Parse({"--data", "/srv/fax", "--", "--speed", "fast"}, o, error), ParseOutcome::Run) << error;
  EXPECT_EQ(o.listen, "127.0.0.1:8080");
  EXPECT_EQ(o.extensionUrl, "/fax");
  EXPECT_EQ(o.maxBody, 50u * 1024 * 1024);
  EXPECT_EQ(o.driveC, "/srv/fax/drive-c");
  EXPECT_EQ(o.faxdSocket, "/srv/fax/faxd.sock");
  EXPECT_EQ(o.inbox, "/srv/fax/inbox");
  EXPECT_EQ(o.faxdArguments, (std::vector<std::string>{"--speed", "fast"}));
  EXPECT_EQ(o.headerTimeoutSeconds, 10u);
  EXPECT_EQ(o.maxConnectionsPerClient, 32u);
  EXPECT_EQ(o.maxUploadsPerClient, 8u);
  EXPECT_EQ(o.stopTimeoutSeconds, 60u);
  EXPECT_EQ(o.faxdPingIntervalSeconds, 5u);
  EXPECT_EQ(o.faxdPingTimeoutSeconds, 10u);
  EXPECT_TRUE(o.serverNames.empty());
  // A repeated option adds to the list, and both spellings, with a blank and with an equals sign,
  // are taken.
  ASSERT_EQ(Parse({"--server-name", "fax.example.org", "--server-name=[fd00::5]"}, o, error), ParseOutcome::Run);
  EXPECT_EQ(o.serverNames, (std::vector<std::string>{"fax.example.org", "[fd00::5]"}));
  // The word off is stored as 0. A plain 0 from the user is refused, as BadValuesNameTheOption
  // checks.
  ASSERT_EQ(Parse({"--faxd-ping-interval", "off"}, o, error), ParseOutcome::Run);
  EXPECT_EQ(o.faxdPingIntervalSeconds, 0u);
  EXPECT_EQ(o.mallocArenas, 4u);
  EXPECT_EQ(o.memoryTrimSeconds, 5u);
  ASSERT_EQ(Parse({"--memory-trim-interval", "off", "--malloc-arenas=1"}, o, error), ParseOutcome::Run);
  EXPECT_EQ(o.memoryTrimSeconds, 0u);
  EXPECT_EQ(o.mallocArenas, 1u);
}

// Without --data the host meets its fax service where a stand-alone one
// listens and where the fax client looks (faxwire/data_folders.h): in the
// user's runtime folder, else the data folder; a data folder of its own
// gives it a socket of its own there.
TEST(HostOptions, WithoutDataTheServiceSocketIsTheFaxClientsDefault) {
  struct Case {
    const char* runtime;  // XDG_RUNTIME_DIR, or nullptr
    std::vector<std::string> args;
    const char* socket;
  };
  // In order: the runtime folder is used when set, the data folder stands in when it is not, and
  // an explicit --data wins even though the runtime folder is set.
  const Case cases[] = {
      {"/run/user/4242", {}, "/run/user/4242/tormalin-faxd.sock"},
      {nullptr, {}, "/home/fax/.local/state/tormalin/faxd.sock"},
      {"/run/user/4242", {"--data", "/srv/fax"}, "/srv/fax/faxd.sock"},
  };
  // Copies, not the pointers from getenv, which later changes to the environment may invalidate.
  // Unset and empty are both kept as an empty string.
  std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  std::string saved_state = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // An inherited XDG_STATE_HOME would take the place of .local/state under HOME, and the expected
  // paths would no longer hold.
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/home/fax", 1);
  for (const Case& c : cases) {
    if (c.runtime) setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    else unsetenv("XDG_RUNTIME_DIR");
    HostOptions o;
    std::string error;
    ASSERT_EQ(Parse(c.args, o, error), ParseOutcome::Run) << error;
    EXPECT_EQ(o.faxdSocket, c.socket);
    if (c.args.empty()) {
      // The faxwire defaults are asked for while the changed environment is in force, so host and
      // fax client are compared under the same conditions.
      EXPECT_EQ(o.faxdSocket, faxwire::DefaultSocketPath());
      EXPECT_EQ(o.data, "/home/fax/.local/state/tormalin");
      EXPECT_EQ(o.spool, faxwire::DefaultSpoolFolder());
      EXPECT_EQ(o.inbox, faxwire::DefaultInboxFolder());
    }
  }
  // An empty value means the variable goes back to unset, so one that was set but empty before
  // ends up unset.
  auto restore = [](const char* name, const std::string& value) {
    if (value.empty()) unsetenv(name);
    else setenv(name, value.c_str(), 1);
  };
  restore("XDG_RUNTIME_DIR", saved_runtime);
  restore("XDG_STATE_HOME", saved_state);
  restore("HOME", saved_home);
}

TEST(HostOptions, BadValuesNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"--threads", "0"}, "--threads"},
      {{"--max-body=5X"}, "--max-body"},
      {{"--max-body", "4G"}, "--max-body"},
      {{"--extension-url", "fax"}, "--extension-url"},
      {{"--extension-url", "/fax$"}, "--extension-url"},
      {{"--frobnicate", "1"}, "--frobnicate"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--listen"}, "--listen"},
      {{"--listen", "0.0.0.0:8080"}, "--auth-file"},
      {{"--listen", "8080"}, "--auth-file"},
      {{"--server-name", "fax.example.org:443"}, "--server-name"},
      {{"--server-name", "https://fax.example.org"}, "--server-name"},
      {{"--header-timeout", "0"}, "--header-timeout"},
      {{"--max-connections-per-client", "0"}, "--max-connections-per-client"},
      {{"--max-uploads-per-client", "x"}, "--max-uploads-per-client"},
      {{"--stop-timeout", "-1"}, "--stop-timeout"},
      {{"--faxd-ping-interval", "0"}, "--faxd-ping-interval: '0'"},
      {{"--faxd-ping-timeout", "off"}, "--faxd-ping-timeout: 'off'"},
      {{"--malloc-arenas", "0"}, "--malloc-arenas: '0'"},
      {{"--memory-trim-interval", "0"}, "--memory-trim-interval: '0'"},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so nothing accepted in one can affect the next.
    HostOptions o;
    std::string error;
    EXPECT_EQ(Parse(c.args, o, error), ParseOutcome::Error) << c.args[0];
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
  HostOptions o;
  std::string error;
  // The address refused above is accepted once an auth file comes with it, so the refusal was not
  // about the address itself.
  EXPECT_EQ(Parse({"--listen", "0.0.0.0:8080", "--auth-file", "/etc/tormalin.digest"}, o, error),
            ParseOutcome::Run);
  EXPECT_EQ(Parse({"--max-body", "512K"}, o, error), ParseOutcome::Run);
  EXPECT_EQ(o.maxBody, 512u * 1024);
}

TEST(HostOptions, HelpListsEveryOption) {
  std::string help = HelpText("tormalin-host");
  // This is a plain search for text, so --extension= and --faxd= carry the equals sign: without
  // it, --extension-url and --faxd-socket would match in their place.
  for (const char* option :
       {"--listen", "--data", "--site", "--extension=", "--extension-url", "--drive-c", "--faxd-socket",
        "--inbox", "--spool", "--faxd=", "--no-faxd", "--threads", "--page-threads", "--max-body",
        "--auth-file", "--auth-domain", "--access-log", "--error-log", "--upload-deadline",
        "--upload-min-rate", "--upload-rate-window", "--faxd-start-timeout", "--faxd-ping-interval",
        "--faxd-ping-timeout", "--malloc-arenas", "--memory-trim-interval", "--help"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(InboxJson, NewestFirstWithPagesInOrder) {
  namespace fs = std::filesystem;
  hosttest::TempFolder inbox;
  // Sets the age explicitly so that the order does not depend on how fast the files are made. The
  // temporary stream is closed first; writing afterwards would reset the time.
  auto touch = [&](const std::string& relative, int ageSeconds) {
    fs::path p = fs::path(inbox.path()) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  };
  touch("555/20261218T100000-5.tif", 100);
  // Ten pages, because sorted as text page 10 would come before page 2.
  for (int page = 1; page <= 10; ++page) touch("555/20261218T100000-5-" + std::to_string(page) + ".png", 100);
  touch("555/20261218T100000-50.tif", 50);  // another job whose stem starts alike
  touch("555/20261218T100000-50-1.png", 50);
  // A work folder whose name contains .png; what lies in it must not turn up as a page of job 50.
  touch("555/20261218T100000-50.png-work/1.png", 50);
  touch("+4930/20261218T110000-7.tif", 10);
  inbox::InboxIndex index(inbox.path());
  index.Rebuild();  // as the fax service does at its start
  std::string json = InboxJson(index, inbox.path());
  // The closing quote is part of each search, so the one for job 5 cannot stop at job 50.
  size_t newest = json.find("\"+4930\""), middle = json.find("-50\""), oldest = json.find("-5\"");
  // This one assertion covers all three: with oldest found, a missing newest or middle is npos,
  // the largest value, and fails a comparison below.
  ASSERT_NE(oldest, std::string::npos) << json;
  EXPECT_LT(newest, middle);
  EXPECT_LT(middle, oldest);
  EXPECT_NE(json.find(R"("pages":["/inbox/files/555/20261218T100000-5-1.png","/inbox/files/555/20261218T100000-5-2.png","/inbox/files/555/20261218T100000-5-3.png")"),
            std::string::npos)
      << json;
  // The closing bracket makes page 10 the last one, so nothing of job 50 has slipped in behind it.
  EXPECT_NE(json.find(R"("/inbox/files/555/20261218T100000-5-9.png","/inbox/files/555/20261218T100000-5-10.png"])"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("pages":["/inbox/files/555/20261218T100000-50-1.png"])"), std::string::npos) << json;
  // The plus sign of the folder name has to be written as %2B in the address. A fax without
  // pictures gets an empty list of pages.
  EXPECT_NE(json.find(R"("document":"/inbox/files/%2B4930/20261218T110000-7.tif","pages":[])"), std::string::npos)
      << json;
  // The folder does not exist and the index was never rebuilt; the answer is an empty listing, not
  // an error.
  inbox::InboxIndex missing(inbox.path() + "/missing");
  EXPECT_EQ(InboxJson(missing, inbox.path() + "/missing"), R"({"total":0,"offset":0,"faxes":[]})");
}

// The fax service files a fax before its pictures are made; a hidden folder
// beside it says that they are still coming.
TEST(InboxJson, PicturesStillComingAreMarked) {
  namespace fs = std::filesystem;
  hosttest::TempFolder inbox;
  // The marker is named after its job, with a dot in front and .pictures behind, and only the fax
  // in 555 has one.
  fs::create_directories(inbox.path() + "/555/.20261218T100000Z-5.pictures");
  fs::create_directories(inbox.path() + "/556");
  // Both faxes already have their first page, so the difference in preparing can come only from
  // the marker folder.
  for (const char* file : {"555/20261218T100000Z-5.tif", "555/20261218T100000Z-5-1.png", "556/20261218T100000Z-6.tif",
                           "556/20261218T100000Z-6-1.png"})
    std::ofstream(inbox.path() + "/" + file) << "x";
  inbox::InboxIndex index(inbox.path());
  index.Rebuild();
  std::string json = InboxJson(index, inbox.path());
  EXPECT_NE(json.find(R"("pages":["/inbox/files/555/20261218T100000Z-5-1.png"],"preparing":true})"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("pages":["/inbox/files/556/20261218T100000Z-6-1.png"],"preparing":false})"), std::string::npos)
      << json;
  // The marker only sets the flag and must not show up in the listing itself.
  EXPECT_EQ(json.find(".pictures"), std::string::npos) << json;
}

}  // namespace
}  // namespace tormalin::host
