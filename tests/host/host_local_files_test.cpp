// What the real host, extension and fax service leave in the data folder,
// and which folders the host refuses: under umask 022 nothing of a sent
// fax (activity log, spool, inbox, job log, sent list, socket, logs) is
// readable by another user, and a data, spool or
// socket folder that another user owns or may write to, or a symbolic link
// in a folder's place, stops the host at its start, naming the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/host_harness.h"
#include "tests/support/other_users.h"

namespace tormalin::hosttest {
namespace {

using testsupport::kNobody;
using testsupport::kNogroup;
using testsupport::Umask;

namespace fs = std::filesystem;

TEST(HostLocalFiles, NothingOfASentFaxIsReadableByOthersUnderUmask022) {
  TempFolder folder;
  Umask umask_for_the_host(022);
  const std::string data = folder.path() + "/data";
  {
    HostProcess host(folder.path(), {"--access-log", folder.path() + "/access.log", "--", "--speed", "fast"});
    ASSERT_TRUE(host.serving()) << host.ErrorOutput();
    std::string tiff = ReadFile(SiteFolder() + "/../tests/fixtures/documents/fax-ready.tif");
    ASSERT_FALSE(tiff.empty());
    std::string reply =
        Talk(host.port(), MultipartRequest("/fax?Session=private1&Faxno=555&Page=ready.asp", "fax-ready.tif", tiff))
            .response;
    EXPECT_NE(reply.find("&Error=0&FaxError=0&"), std::string::npos) << reply << host.ErrorOutput();
    struct stat socket_info {};
    ASSERT_EQ(lstat((data + "/faxd.sock").c_str(), &socket_info), 0);
    EXPECT_EQ(socket_info.st_mode & 0777, 0600u);
    EXPECT_EQ(host.Stop(), 0) << host.ErrorOutput();
  }
  std::vector<std::string> open_to_others;
  std::size_t files = 0;
  struct stat info {};
  for (const std::string& top : {data, folder.path() + "/access.log"}) {
    ASSERT_EQ(lstat(top.c_str(), &info), 0) << top;
    if (info.st_mode & 077) open_to_others.push_back(top);
  }
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
    files += S_ISREG(info.st_mode);
    if (info.st_mode & 077) open_to_others.push_back(entry.path().string());
  }
  // The activity log, accounting.log, jobs.log, the received fax and its
  // pictures, sent.sqlite (the status file and the upload are gone by the
  // end of the request; tests/platform has the files CreateFileA makes).
  EXPECT_GE(files, 6u);
  std::string named;
  for (const std::string& path : open_to_others) named += path + " ";
  EXPECT_TRUE(open_to_others.empty()) << named;
}

TEST(HostLocalFiles, FoldersOthersOwnOrMayWriteToStopTheHostAtItsStart) {
  struct Case {
    const char* name;
    const char* folder;  // below the test's folder, made beforehand
    mode_t mode;
    bool owned_by_nobody;
    std::vector<std::string> arguments;
    const char* refusal;
  };
  const Case cases[] = {
      {"data folder of another user", "data", 0700, true, {}, "the data folder belongs to nobody (uid 65534)"},
      {"data folder writable by its group", "data", 0775, false, {}, "the data folder is writable by its group"},
      {"working folder writable by others", "data/drive-c/winnt/temp", 0777, false, {},
       "the extension's working folder is writable by others (mode 0777)"},
      {"spool of another user", "spool", 0700, true, {"--spool", "SPOOL"}, "the spool folder belongs to nobody"},
      {"socket folder as /tmp", "run", 01777, false, {"--faxd-socket", "RUN/faxd.sock"},
       "the fax service socket's folder is writable by others (mode 1777)"},
      {"inbox that is a symbolic link", "data/inbox", 0700, false, {}, "the inbox folder is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owned_by_nobody && geteuid() != 0) {
      std::printf("skipped '%s': only root can give a folder to another user\n", c.name);
      continue;
    }
    TempFolder folder;
    std::string made = folder.path() + "/" + c.folder;
    fs::create_directories(fs::path(made).parent_path());
    if (std::string(c.name).find("symbolic") != std::string::npos) {
      fs::create_directory(folder.path() + "/elsewhere");
      fs::create_directory_symlink(folder.path() + "/elsewhere", made);
    } else {
      fs::create_directory(made);
      ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
      if (c.owned_by_nobody) {
        ASSERT_EQ(chown(made.c_str(), kNobody, kNogroup), 0);
      }
    }
    std::vector<std::string> arguments;
    for (std::string argument : c.arguments) {
      if (argument.rfind("SPOOL", 0) == 0) argument = folder.path() + "/spool";
      if (argument.rfind("RUN", 0) == 0) argument = folder.path() + "/run" + argument.substr(3);
      arguments.push_back(argument);
    }
    HostProcess host(folder.path(), arguments);
    EXPECT_FALSE(host.serving()) << "it served with " << made;
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_NE(host.ErrorOutput().find(made + ": " + c.refusal), std::string::npos) << host.ErrorOutput();
  }
}

}  // namespace
}  // namespace tormalin::hosttest
