// Gathered writes on a handle that writes alone: what the file holds seen
// from outside the process, when gathered bytes must have landed, and a full
// or failing disk, injected and real (a small tmpfs).
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/platform/temp_drive.h"
#include "tests/support/small_tmpfs.h"

namespace {

using namespace tormalin::testing;

constexpr DWORD W = GENERIC_WRITE, R = GENERIC_READ;
constexpr DWORD Block = 8192, Window = 256 << 10;
const char* const Path = "C:\\dir\\doc.bin";

// Block i of a document: bytes that tell blocks and their places apart.
std::string BlockBytes(unsigned i, DWORD length = Block) {
  std::string bytes(length, '\0');
  for (DWORD k = 0; k < length; ++k) bytes[k] = static_cast<char>('A' + (i * 7 + k / 512) % 26);
  return bytes;
}
std::string Blocks(unsigned count) {
  std::string all;
  for (unsigned i = 0; i < count; ++i) all += BlockBytes(i);
  return all;
}

DWORD Write(HANDLE h, const std::string& bytes, DWORD* written = nullptr) {
  DWORD n = 12345;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  if (written) *written = n;
  return ok ? 0 : GetLastError();
}

class GatheredWrites : public TempDrive {
 protected:
  // The file as another process sees it.
  std::string Outside() const {
    std::error_code error;
    if (!std::filesystem::exists(Linux("dir/doc.bin"), error)) return "<missing>";
    return Get("dir/doc.bin");
  }
  HANDLE OpenWriter(DWORD share = FILE_SHARE_READ) const { return Open(Path, W, share, CREATE_ALWAYS); }
};

// The first write reaches the file at once, later ones wait in the
// gathering until something needs them; each of these needs them.
TEST_F(GatheredWrites, LandWhenAnythingCouldLookAtThem) {
  struct Case {
    const char* what;
    std::function<void(HANDLE&)> trigger;
  } cases[] = {
      {"CloseHandle",
       [](HANDLE& h) {
         EXPECT_TRUE(CloseHandle(h));
         h = INVALID_HANDLE_VALUE;
       }},
      {"SetFilePointer", [](HANDLE& h) { EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5 * Block); }},
      {"SetFilePointer to the end", [](HANDLE& h) { EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 5 * Block); }},
      {"FlushFileBuffers", [](HANDLE& h) { EXPECT_TRUE(FlushFileBuffers(h)); }},
      {"another handle opens the file", [&](HANDLE&) {
         HandleCloser reader{Open(Path, R, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
         ASSERT_NE(reader.handle, INVALID_HANDLE_VALUE);
         std::string seen(6 * Block, '\0');
         DWORD got = 0;
         ASSERT_TRUE(ReadFile(reader.handle, seen.data(), static_cast<DWORD>(seen.size()), &got, nullptr));
         EXPECT_TRUE(std::string(seen.data(), got) == Blocks(5)) << got << " bytes";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE h = OpenWriter();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (unsigned i = 0; i < 5; ++i) ASSERT_EQ(Write(h, BlockBytes(i)), 0u);
    EXPECT_EQ(Outside().size(), Block) << "the later blocks are gathered";
    c.trigger(h);
    EXPECT_TRUE(Outside() == Blocks(5));
    if (h != INVALID_HANDLE_VALUE) {
      // Writing goes on where it stood.
      EXPECT_EQ(Write(h, BlockBytes(5)), 0u);
      EXPECT_TRUE(CloseHandle(h));
      EXPECT_TRUE(Outside() == Blocks(6));
    }
  }
}

// Gathered bytes go out in pieces that end on 256 KiB offsets of the file,
// whatever the writes' sizes.
TEST_F(GatheredWrites, GoOutEndingOnWindowOffsets) {
  for (DWORD piece : {Block, 1000u, 300000u}) {
    SCOPED_TRACE(piece);
    HandleCloser h{OpenWriter()};
    std::string all;
    std::vector<std::size_t> seen;
    for (unsigned i = 0; all.size() < 3 * Window; ++i) {
      std::string bytes = BlockBytes(i, piece);
      ASSERT_EQ(Write(h.handle, bytes), 0u);
      all += bytes;
      const std::size_t outside = Outside().size();
      if (seen.empty() || seen.back() != outside) seen.push_back(outside);
    }
    for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k] % Window, 0u) << seen[k];
    EXPECT_GE(seen.back(), 2u * Window);
    CloseHandle(h.handle);
    h.handle = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(Outside() == all);
  }
}

// Handles that others may write with, handles that read as well, and a file
// that another handle holds open write at once, as before.
TEST_F(GatheredWrites, OnlyAHandleThatWritesAloneGathers) {
  struct Case {
    const char* what;
    DWORD access, share;
    bool reader;  // a reader holds the file open meanwhile
  } cases[] = {
      {"write sharing", W, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"read and write access", R | W, FILE_SHARE_READ, false},
      {"a reader holds the file", W, FILE_SHARE_READ, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandleCloser h{Open(Path, c.access, c.share, CREATE_ALWAYS)};
    ASSERT_NE(h.handle, INVALID_HANDLE_VALUE);
    HandleCloser reader{c.reader ? Open(Path, R, FILE_SHARE_READ | FILE_SHARE_WRITE) : INVALID_HANDLE_VALUE};
    for (unsigned i = 0; i < 3; ++i) {
      ASSERT_EQ(Write(h.handle, BlockBytes(i)), 0u);
      EXPECT_EQ(Outside().size(), (i + 1) * Block);
    }
  }
  // Once the reader has gone, the writer gathers again.
  HandleCloser h{OpenWriter()};
  { HandleCloser reader{Open(Path, R, FILE_SHARE_READ | FILE_SHARE_WRITE)}; }
  for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(Write(h.handle, BlockBytes(i)), 0u);
  EXPECT_EQ(Outside().size(), Block);
}

// A record rewritten at the start of the file after every block: each
// rewrite is there for every reader at once.
TEST_F(GatheredWrites, RewritesInPlaceAreSeenAtOnce) {
  HandleCloser h{OpenWriter()};
  for (unsigned i = 0; i < 50; ++i) {
    std::string record = "upload\n" + std::to_string(1000000 + i) + "/2000000";
    ASSERT_NE(SetFilePointer(h.handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    ASSERT_EQ(Write(h.handle, record), 0u);
    ASSERT_EQ(Outside(), record);
  }
  // A longer record grows the file; bytes past its first page too.
  ASSERT_NE(SetFilePointer(h.handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  ASSERT_EQ(Write(h.handle, std::string(5000, 'x')), 0u);
  ASSERT_NE(SetFilePointer(h.handle, 4090, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  ASSERT_EQ(Write(h.handle, "0123456789"), 0u);
  EXPECT_EQ(Outside(), std::string(4090, 'x') + "0123456789" + std::string(900, 'x'));
}

// Reserved space that the file did not need is given back when it closes.
TEST_F(GatheredWrites, ClosingGivesBackUnusedReservation) {
  HANDLE h = OpenWriter();
  for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(Write(h, BlockBytes(i)), 0u);
  ASSERT_TRUE(CloseHandle(h));
  struct stat info {};
  ASSERT_EQ(::stat(Linux("dir/doc.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 3 * Block);
  EXPECT_LE(info.st_blocks * 512, 3 * Block + 4096);
}

// WriteFile's results, as runs of (count, result).
std::vector<DWORD> Runs(std::initializer_list<std::pair<unsigned, DWORD>> runs) {
  std::vector<DWORD> all;
  for (auto [count, result] : runs) all.insert(all.end(), count, result);
  return all;
}

// The disk's answers, injected: a full disk fails the WriteFile that meets
// it and every later one, never CloseHandle; a failing write-out fails the
// call in hand.
TEST_F(GatheredWrites, FullOrFailingDiskFailsTheCallInHand) {
  constexpr DWORD Failing = ERROR_GEN_FAILURE, Full = ERROR_DISK_FULL;
  constexpr unsigned FirstWindow = Window / Block;  // blocks up to the first write-out
  struct Case {
    const char* what;
    std::function<void()> plan;  // after the first, direct, block
    std::vector<DWORD> results;  // WriteFile's, block by block
    BOOL closed;                 // CloseHandle's result, and its error
    DWORD closeError;
    unsigned blocksInFile;       // the file holds blocks 0..n-1; none given: not compared
  } cases[] = {
      {"full disk", [] { FailCallsOnPath(Call::ReserveSpace, Path, Full); }, Runs({{1, 0}, {2, Full}}), TRUE, 0, 1},
      {"nearly full: the exact reservation fits", [] { FailNthCall(Call::ReserveSpace, 1, Full); },
       Runs({{3, 0}}), TRUE, 0, 3},
      // The first reservation reaches 512 KiB; the next one finds no room.
      {"full after a while", [] { FailNthCall(Call::ReserveSpace, 2, Full, true); },
       Runs({{2 * FirstWindow, 0}, {16, Full}}), TRUE, 0, 2 * FirstWindow},
      {"file system without reservations writes directly",
       [] { FailCallsOnPath(Call::ReserveSpace, Path, ERROR_NOT_SUPPORTED); }, Runs({{3, 0}}), TRUE, 0, 3},
      // The block that fills the first window gets the disk's error;
      // writing goes on behind it.
      {"write-out at the window fails", [] { FailNthCall(Call::WriteOut, 1, Failing); },
       Runs({{FirstWindow - 1, 0}, {1, Failing}, {1, 0}}), TRUE, 0, 0},
      {"write-out at the close fails", [] { FailNthCall(Call::WriteOut, 1, Failing); }, Runs({{3, 0}}), FALSE,
       Failing, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultScope faults;
    HANDLE h = OpenWriter();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<DWORD> results;
    for (unsigned i = 0; i < c.results.size(); ++i) {
      if (i == 1) c.plan();
      DWORD written = 0;
      results.push_back(Write(h, BlockBytes(i), &written));
      EXPECT_EQ(written, results.back() ? 0u : Block);
    }
    SetLastError(0);
    EXPECT_EQ(CloseHandle(h), c.closed);
    if (!c.closed) {
      EXPECT_EQ(GetLastError(), c.closeError);
    }
    EXPECT_EQ(OpenFileCount(), 0u) << "closed all the same";
    EXPECT_EQ(results, c.results);
    if (c.blocksInFile) {
      EXPECT_TRUE(Outside() == Blocks(c.blocksInFile));
    }
  }
}

// A write-out that another handle's open causes and that fails is reported
// by the writer's next call.
TEST_F(GatheredWrites, FailureCausedByAnotherOpenIsToldToTheWriter) {
  FaultScope faults;
  HANDLE h = OpenWriter();
  for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(Write(h, BlockBytes(i)), 0u);
  FailNthCall(Call::WriteOut, 1, ERROR_GEN_FAILURE);
  { HandleCloser reader{Open(Path, R, FILE_SHARE_READ | FILE_SHARE_WRITE)}; }
  EXPECT_EQ(Write(h, BlockBytes(3)), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(Write(h, BlockBytes(3)), 0u);
  EXPECT_TRUE(CloseHandle(h));
}

// A real full disk: a tmpfs of 1 MiB. Every block that WriteFile accepted
// is in the file, the first refused one fails with ERROR_DISK_FULL and 0
// bytes, and CloseHandle succeeds.
TEST_F(GatheredWrites, RealFullDiskRefusesTheWriteThatDoesNotFit) {
  using tormalin::testsupport::OnSmallTmpfs;
  auto run = OnSmallTmpfs(1 << 20, [](const std::filesystem::path& folder) {
    setenv("TORMALIN_DRIVE_T", folder.c_str(), 1);
    HANDLE h = CreateFileA("T:\\doc.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string("cannot create: ") + std::to_string(GetLastError());
    std::string accepted, report;
    for (unsigned i = 0; i < 200; ++i) {
      std::string bytes = BlockBytes(i);
      DWORD written = 99;
      if (WriteFile(h, bytes.data(), Block, &written, nullptr)) {
        accepted += bytes;
        continue;
      }
      report += "refused with " + std::to_string(GetLastError()) + " after " + std::to_string(written) + " bytes; ";
      break;
    }
    report += CloseHandle(h) ? "closed; " : "close failed; ";
    std::string held(std::filesystem::file_size(folder / "doc.bin"), '\0');
    FILE* f = std::fopen((folder / "doc.bin").c_str(), "rb");
    if (f) {
      held.resize(std::fread(held.data(), 1, held.size(), f));
      std::fclose(f);
    }
    report += held == accepted ? "file holds what was accepted" : "file differs from what was accepted";
    report += accepted.size() > (900u << 10) ? "" : " (only " + std::to_string(accepted.size()) + " accepted)";
    return report;
  });
  if (!run.report) GTEST_SKIP() << "no tmpfs here: " << run.whyNot;
  EXPECT_EQ(*run.report, "refused with 112 after 0 bytes; closed; file holds what was accepted");
}

}  // namespace
