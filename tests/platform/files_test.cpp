/*
 * Exercises Win32-style file calls (open, read, write, seek, delete, close) that run on a Linux
 * file system, where the folder for a drive letter comes from an environment variable such as
 * TORMALIN_DRIVE_C. The tests prepare files by their Linux path, reach them through a Windows
 * path, and judge the outcome by the returned handle or result together with GetLastError. Where
 * the effect on disk matters, they look at it again from the Linux side, by content, existence or
 * mode bits. Order counts: the last error belongs to the latest call that set it, so it is read
 * before the next file call.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/sharing_table.h"
#include "tests/platform/temp_drive.h"

namespace {

using Files = TempDrive;

// The table's keys serve both as the first and as the second open, so N rows test N times N
// ordered pairs. A pair missing from the first mode's list must be refused, which means a
// forgotten entry fails here just as a wrong one does.
TEST_F(Files, SharingRuleTable) {
  Put("dir/shared.txt", "x");
  const char* path = "C:\\dir\\shared.txt";
  for (const auto& [first, allowed] : AllowedSecondOpens) {
    for (const auto& entry : AllowedSecondOpens) {
      const Mode second = entry.first;
      bool expect_ok = std::find(allowed.begin(), allowed.end(), second) != allowed.end();
      // Both handles live for one pass of the inner loop only; a handle left from an earlier pair
      // would distort the sharing check of the next.
      HandleCloser a{Open(path, first.access, first.share)};
      ASSERT_NE(a.handle, INVALID_HANDLE_VALUE);
      // Clears what the first open may have left, so that a sharing violation seen below comes
      // from the second open.
      SetLastError(0);
      HandleCloser b{Open(path, second.access, second.share)};
      SCOPED_TRACE(testing::Message() << std::hex << "first " << first.access << "/" << first.share << " second "
                                      << second.access << "/" << second.share);
      EXPECT_EQ(b.handle != INVALID_HANDLE_VALUE, expect_ok);
      if (!expect_ok) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    }
  }
}

TEST_F(Files, ShareNoneLocksOutEveryoneButAttributeOpens) {
  Put("dir/locked.txt", "x");
  const char* path = "C:\\dir\\locked.txt";
  // A share mode of 0 admits no second open for data or deletion. The opens in the loop share
  // generously, so their refusal is due to this handle and not to their own share modes.
  HandleCloser held{Open(path, RW, 0)};
  ASSERT_NE(held.handle, INVALID_HANDLE_VALUE);
  for (Mode other : {Mode{R, sRW | FILE_SHARE_DELETE}, Mode{W, sRW}, Mode{DELETE, sRW | FILE_SHARE_DELETE}}) {
    HandleCloser h{Open(path, other.access, other.share)};
    EXPECT_EQ(h.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  // Access 0 asks for attributes only and takes no part in the sharing check, even though this
  // open itself shares nothing.
  HandleCloser attributes{Open(path, 0, 0)};
  EXPECT_NE(attributes.handle, INVALID_HANDLE_VALUE);
  // The same file reached by another spelling is the same file.
  HandleCloser respelled{Open("c:/dir/./../dir/locked.txt", R, sRW)};
  // The lower-case drive, the forward slashes, the "." and the "dir/.." all reduce to
  // C:\dir\locked.txt. If sharing were tracked by the path as written, this open would slip past
  // the held handle.
  EXPECT_EQ(respelled.handle, INVALID_HANDLE_VALUE);
}

TEST_F(Files, DispositionsAndTheirLastErrors) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool succeeds;
    DWORD error;  // after success only when `sets_error`
    bool sets_error;
    // The file's content after the handle is closed; nullptr means that no file may exist, so a
    // failed open must not have created one.
    const char* content_after;
  };
  const Case cases[] = {
      {CREATE_NEW, false, true, 0, false, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, true, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, true, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, true, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, true, nullptr},
      {OPEN_EXISTING, true, true, 0, false, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, true, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, true, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, true, nullptr},
      {TRUNCATE_EXISTING, true, true, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
    // Starts from a known state, since the case before may have created, emptied or kept the file.
    std::filesystem::remove(Linux("dir/d.txt"));
    if (c.exists) Put("dir/d.txt", "old");
    // A marker no case expects. CREATE_ALWAYS on a missing file must replace it with
    // ERROR_SUCCESS, which a call that left the last error alone would not do.
    SetLastError(12345);
    HandleCloser h{Open("C:\\dir\\d.txt", RW, 0, c.disposition)};
    EXPECT_EQ(h.handle != INVALID_HANDLE_VALUE, c.succeeds);
    if (c.sets_error) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Comes after the error check because closing may change the last error. After a failed open
    // this closes INVALID_HANDLE_VALUE, which just returns FALSE; resetting the member keeps the
    // closer from closing the same handle twice.
    CloseHandle(h.handle);
    h.handle = INVALID_HANDLE_VALUE;
    if (c.content_after) {
      EXPECT_EQ(Get("dir/d.txt"), c.content_after);
    }
    else EXPECT_FALSE(std::filesystem::exists(Linux("dir/d.txt")));
  }
  // The dispositions run from 1 to 5, so 9 is none of them and is reported as a bad parameter, not
  // as a problem with the file.
  HandleCloser bad{Open("C:\\dir\\d.txt", RW, 0, 9)};
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Status files, the activity log and saved uploads hold documents and
// session identifiers: a file CreateFileA makes is its user's alone under
// any umask; a file that is there keeps its mode.
TEST_F(Files, CreatedFilesAreTheUsersAloneWhateverTheUmask) {
  // This local type hides the fixture's Open function, which is why the calls below are written
  // TempDrive::Open.
  struct Open {
    DWORD access, share, disposition;
  };
  const Open opens[] = {{W, 0, CREATE_NEW}, {W, sRW, CREATE_ALWAYS}, {RW, sR, OPEN_ALWAYS}, {R, sRW, OPEN_ALWAYS}};
  // The umask can only take bits away. Under mask 0 a file created with 0666 would stay 0666, so
  // the expected 0600 has to come from the creating call itself.
  for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{0}}) {
    // The umask belongs to the whole process, so the old value is kept and put back once the opens
    // under this mask are done.
    mode_t saved = umask(mask);
    for (const Open& open : opens) {
      SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask << std::hex << ", access " << open.access
                                      << ", disposition " << open.disposition);
      std::filesystem::remove(Linux("dir/new.txt"));
      HandleCloser h{TempDrive::Open("C:\\dir\\new.txt", open.access, open.share, open.disposition)};
      ASSERT_NE(h.handle, INVALID_HANDLE_VALUE) << GetLastError();
      struct stat info {};
      ASSERT_EQ(stat(Linux("dir/new.txt").c_str(), &info), 0);
      // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
      // bits.
      EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    umask(saved);
  }
  Put("dir/kept.txt", "x");
  // chmod is not subject to the umask, so the file has exactly 0640 before OPEN_ALWAYS finds it
  // there.
  ASSERT_EQ(chmod(Linux("dir/kept.txt").c_str(), 0640), 0);
  HandleCloser kept{TempDrive::Open("C:\\dir\\kept.txt", RW, sRW, OPEN_ALWAYS)};
  ASSERT_NE(kept.handle, INVALID_HANDLE_VALUE);
  struct stat info {};
  ASSERT_EQ(stat(Linux("dir/kept.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(Files, PathMappingAndBadNames) {
  std::filesystem::create_directory(Linux("Dir"));
  Put("Dir/F.txt", "case");
  struct Case {
    const char* path;
    DWORD error;  // 0: opens
  };
  // A missing last name gives ERROR_FILE_NOT_FOUND; a missing folder before it, or a file used as
  // a folder, gives ERROR_PATH_NOT_FOUND. Paths without a drive and root (empty, relative, UNC,
  // "C:F.txt") count as path errors too, while forbidden or control characters make the name
  // itself invalid, in a folder's name as well as in the file's.
  const Case cases[] = {
      {"C:\\Dir\\F.txt", 0},
      {"c:/Dir/F.txt", 0},
      {"C:\\Dir\\\\F.txt", 0},
      {"C:\\..\\..\\Dir\\F.txt", 0},  // never above the drive's root
      {"C:\\DIR\\F.txt", ERROR_PATH_NOT_FOUND},  // names are case-sensitive
      {"C:\\Dir\\f.txt", ERROR_FILE_NOT_FOUND},
      {"C:\\missing\\F.txt", ERROR_PATH_NOT_FOUND},
      {"C:\\Dir\\F.txt\\x", ERROR_PATH_NOT_FOUND},
      {"", ERROR_PATH_NOT_FOUND},
      {"Dir\\F.txt", ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\F.txt", ERROR_PATH_NOT_FOUND},
      {"C:F.txt", ERROR_PATH_NOT_FOUND},
      {"Q:\\F.txt", ERROR_PATH_NOT_FOUND},  // no folder for drive Q
      {"C:\\Dir", ERROR_ACCESS_DENIED},     // a folder is no file
      {"C:\\Dir\\a<b", ERROR_INVALID_NAME},
      {"C:\\Dir\\a>b", ERROR_INVALID_NAME},
      {"C:\\Dir\\a:b", ERROR_INVALID_NAME},
      {"C:\\Dir\\a\"b", ERROR_INVALID_NAME},
      {"C:\\Dir\\a|b", ERROR_INVALID_NAME},
      {"C:\\Dir\\a?b", ERROR_INVALID_NAME},
      {"C:\\Dir\\a*b", ERROR_INVALID_NAME},
      {"C:\\Dir\\a\x01" "b", ERROR_INVALID_NAME},
      {"C:\\Di\x1fr\\F.txt", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastError(0);
    HandleCloser h{Open(c.path, R, sRW)};
    if (c.error == 0) {
      EXPECT_NE(h.handle, INVALID_HANDLE_VALUE);
    } else {
      EXPECT_EQ(h.handle, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // Three characters of "C:\" and 260 of name make 263, beyond MAX_PATH.
  std::string long_name = "C:\\" + std::string(MAX_PATH, 'a');
  EXPECT_EQ(Open(long_name.c_str(), R, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  // The drive's folder is looked up at every call.
  std::filesystem::create_directory(Linux("other"));
  // The path that opened in the table now fails: the new folder has no "Dir", hence a path error
  // and not a missing file.
  setenv("TORMALIN_DRIVE_C", Linux("other").c_str(), 1);
  EXPECT_EQ(Open("C:\\Dir\\F.txt", R, sRW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Drive Q, refused in the table above, works as soon as its variable is set; the lower-case "q:"
  // finds the upper-case variable.
  setenv("TORMALIN_DRIVE_Q", root_.c_str(), 1);
  HandleCloser q{Open("q:\\Dir\\F.txt", R, sRW)};
  EXPECT_NE(q.handle, INVALID_HANDLE_VALUE);
  unsetenv("TORMALIN_DRIVE_Q");
}

TEST_F(Files, DeleteRespectsShareDelete) {
  // The first and last cases have the same access and share and differ only in hold: no handle at
  // all against an open one with access 0.
  struct Case {
    DWORD open_access, open_share;  // of a handle held while deleting; 0/0 = none
    bool hold;
    DWORD error;
  };
  const Case cases[] = {
      {0, 0, false, 0},
      {R, sRW, true, ERROR_SHARING_VIOLATION},
      {W, sRW, true, ERROR_SHARING_VIOLATION},
      {R, sRW | FILE_SHARE_DELETE, true, 0},
      {0, 0, true, 0},  // attribute-only handles never block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.open_access << "/" << c.open_share);
    // Writes the file anew, since a case that succeeds has deleted it.
    Put("dir/del.txt", "content");
    HandleCloser h{c.hold ? Open("C:\\dir\\del.txt", c.open_access, c.open_share) : INVALID_HANDLE_VALUE};
    BOOL deleted = DeleteFileA("C:\\dir\\del.txt");
    EXPECT_EQ(deleted == TRUE, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // The name is gone as soon as the delete succeeds, even while h is still open.
    EXPECT_EQ(std::filesystem::exists(Linux("dir/del.txt")), c.error != 0);
    if (deleted && c.hold && c.open_access == R) {
      char buffer[16];
      DWORD got = 0;
      EXPECT_TRUE(ReadFile(h.handle, buffer, sizeof buffer, &got, nullptr));
      EXPECT_EQ(std::string(buffer, got), "content");  // the open handle still reads
    }
  }
  EXPECT_FALSE(DeleteFileA("C:\\dir\\gone.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileA("C:\\nodir\\gone.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(DeleteFileA("C:\\dir"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Put("dir/readonly.txt", "x");
  // Linux decides an unlink by the folder's permissions, not the file's, so the refusal below has
  // to come from DeleteFileA looking at the file's own mode.
  std::filesystem::permissions(Linux("dir/readonly.txt"), std::filesystem::perms::owner_read);
  EXPECT_FALSE(DeleteFileA("C:\\dir\\readonly.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Open("C:\\dir\\readonly.txt", W, sRW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HandleCloser reader{Open("C:\\dir\\readonly.txt", R, sRW)};
  EXPECT_NE(reader.handle, INVALID_HANDLE_VALUE);
}

TEST_F(Files, ReadWriteAndAccessRights) {
  HandleCloser w{Open("C:\\dir\\rw.txt", W, sR, CREATE_ALWAYS)};
  ASSERT_NE(w.handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(w.handle, "hello world", 11, &written, nullptr));
  EXPECT_EQ(written, 11u);
  char buffer[32];
  // A value no read here returns, so the check for 0 shows that a refused read still sets the
  // count.
  DWORD got = 99;
  EXPECT_FALSE(ReadFile(w.handle, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(got, 0u);

  HandleCloser r{Open("C:\\dir\\rw.txt", R, sRW)};
  ASSERT_NE(r.handle, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(r.handle, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The new handle reads from offset 0 although the writer's position is at 11: each handle has
  // its own position.
  ASSERT_TRUE(ReadFile(r.handle, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "hello world");
  ASSERT_TRUE(ReadFile(r.handle, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(got, 0u);  // end of file is a successful read of nothing

  HandleCloser attributes{Open("C:\\dir\\rw.txt", 0, sRW)};
  EXPECT_FALSE(ReadFile(attributes.handle, buffer, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, SetFilePointer) {
  Put("dir/seek.bin", "0123456789");
  HandleCloser h{Open("C:\\dir\\seek.bin", RW, 0)};
  ASSERT_NE(h.handle, INVALID_HANDLE_VALUE);
  struct Case {
    LONG distance;
    DWORD method;
    DWORD result;
    DWORD error;
  };
  // The cases form a chain on one handle, each starting where the last left the position: 10, then
  // 10 - 3 = 7, then 7 - 8 = -1, which is refused and leaves 7. The order must be kept.
  const Case cases[] = {
      {0, FILE_END, 10, NO_ERROR},
      {-3, FILE_CURRENT, 7, NO_ERROR},
      {-8, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {0, FILE_CURRENT, 7, NO_ERROR},  // the failed seek did not move
      {-1, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {100, FILE_BEGIN, 100, NO_ERROR},  // past the end is allowed
      {2, FILE_BEGIN, 2, NO_ERROR},
      {0, 7, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.distance << " from " << c.method);
    // Success must also overwrite this marker with NO_ERROR, because callers may need the last
    // error to tell a valid result from INVALID_SET_FILE_POINTER.
    SetLastError(12345);
    EXPECT_EQ(SetFilePointer(h.handle, c.distance, nullptr, c.method), c.result);
    EXPECT_EQ(GetLastError(), c.error);
  }
  char c = 0;
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h.handle, &c, 1, &got, nullptr));
  // The seek to 2 was the last to succeed; the bad method after it must not have moved the
  // position.
  EXPECT_EQ(c, '2');

  // Beyond 4 GB only with the high part; the low part may then be 0xFFFFFFFF.
  LONG high = 1;
  // The high part counts units of 4 GB, so this goes to 4294967296 + 5 = 4294967301, far past the
  // ten bytes of the file. Asking for that position without a high part then fails, as 32 bits
  // cannot hold it.
  EXPECT_EQ(SetFilePointer(h.handle, 5, &high, FILE_BEGIN), 5u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(SetFilePointer(h.handle, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  high = 0;
  // With a high part given, -1 is read as the unsigned low half: 0 and 0xFFFFFFFF make offset
  // 4294967295. The result equals the failure value, so only NO_ERROR marks it as a success.
  EXPECT_EQ(SetFilePointer(h.handle, -1, &high, FILE_BEGIN), 0xFFFFFFFFu);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  high = -1;
  // Here both halves together make the 64-bit distance -1, a seek before the start.
  EXPECT_EQ(SetFilePointer(h.handle, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
}

TEST_F(Files, FullDiskWritesNothing) {
  // Makes D:\full the Linux device /dev/full, which opens normally but fails writes with "no space
  // left on device".
  setenv("TORMALIN_DRIVE_D", "/dev", 1);
  HandleCloser h{Open("D:\\full", W, sRW)};
  ASSERT_NE(h.handle, INVALID_HANDLE_VALUE);
  DWORD written = 99;
  EXPECT_FALSE(WriteFile(h.handle, "data", 4, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(written, 0u);
  unsetenv("TORMALIN_DRIVE_D");
}

TEST_F(Files, BadHandles) {
  HANDLE h = Open("C:\\dir\\h.txt", RW, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  DWORD n = 0;
  char c = 0;
  // A handle already closed, null, the failure value and a number no open returned must all be
  // refused alike by the four calls.
  for (HANDLE bad : {h, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234567)}) {
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReadFile(bad, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(WriteFile(bad, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

// Exclusive opens from many threads: the sharing check and the entry of the
// handle are one step, so two threads never hold the file at once.
TEST_F(Files, ExclusiveOpensRaceSafely) {
  Put("dir/race.txt", "");
  std::atomic<int> holders{0}, max_holders{0}, opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        HANDLE h = Open("C:\\dir\\race.txt", RW, 0);
        if (h == INVALID_HANDLE_VALUE) {
          if (GetLastError() != ERROR_SHARING_VIOLATION) {
            ADD_FAILURE() << GetLastError();
          }
          // Losing the race is expected: the thread gives up this round and does not retry. Any
          // other error is a test failure.
          continue;
        }
        int now = ++holders;
        int seen = max_holders.load();
        // Raises the maximum to now. A failed exchange reloads seen, so the loop ends once this
        // thread has stored its count or another has stored one at least as high.
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {}
        ++opened;
        // Must come before CloseHandle: once the file is free another thread may open it and count
        // itself, and a late decrement would show two holders where there was one.
        --holders;
        CloseHandle(h);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_holders.load(), 1);
  // At least one of the 8 * 300 = 2400 attempts must have got the file, or the test would have
  // proved nothing.
  EXPECT_GT(opened.load(), 0);
}

}  // namespace
