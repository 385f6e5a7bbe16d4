// The Windows interfaces the extension is written against.
//
// On Windows this is the platform's own <windows.h>. On Linux it declares our
// own replacement, implemented in libtormalin-platform.so (platform/linux/):
// the 32-bit platform's types (DWORD, LONG, BOOL are 32 bits on every
// machine; `long` is never used), the constants and error codes the
// extension meets, and the kernel functions it calls.
//
// Differences from the platform worth knowing (Linux only):
//  - Paths: "X:\dir\name" (backslash or slash) names a file under the folder
//    held by the environment variable TORMALIN_DRIVE_X (upper-case drive
//    letter), read at every call. Matching of names is case-sensitive, as on
//    Linux. A path that is not "letter colon separator ..." (relative paths,
//    UNC names, "X:name") fails with ERROR_PATH_NOT_FOUND, as does a drive
//    without a folder, an empty name and a missing folder. Characters the
//    platform forbids in a name (< > : " | ? * and bytes 1-31) fail with
//    ERROR_INVALID_NAME; a path of MAX_PATH characters or more with
//    ERROR_FILENAME_EXCED_RANGE. Device names (CON, NUL...) are ordinary names.
//  - Sharing rules hold between the handles of every process that opens the
//    file through this layer (open-file-description locks); a process that
//    opens it otherwise is not bound by them.
//  - DeleteFileA while every open handle allows FILE_SHARE_DELETE unlinks the
//    name at once; the open handles keep working, and the name is free for
//    a new file straight away (the platform keeps it "delete pending" and
//    refuses opens with ERROR_ACCESS_DENIED until the last handle closes).
//  - A regular file without any write permission bit is the platform's
//    read-only file: opening it for writing or truncation, and deleting it,
//    fail with ERROR_ACCESS_DENIED. A folder opened as a file fails the same way.
//  - TRUNCATE_EXISTING without GENERIC_WRITE fails with ERROR_ACCESS_DENIED.
//  - SetFilePointer sets the last error to NO_ERROR when it succeeds, so a
//    low part of 0xFFFFFFFF is told from a failure.
//  - WriteFile on a full disk reports 0 bytes written and leaves the file
//    pointer where it was (ERROR_DISK_FULL).
//  - Writes are gathered on a handle of a regular file opened for writing
//    only, without FILE_SHARE_WRITE: each WriteFile that continues the one
//    before is copied into a buffer, written out in pieces that end on
//    256 KiB offsets of the file, and the rest on CloseHandle,
//    SetFilePointer, FlushFileBuffers and before another handle of the file
//    opens in the process (no gathering while one is open). The first write
//    after opening or moving the pointer goes to the file at once. The disk
//    space of gathered bytes is reserved when WriteFile accepts them, so a
//    full disk fails that WriteFile (ERROR_DISK_FULL) and never a later
//    CloseHandle; a write-out that fails all the same (a failing disk) fails
//    the call in hand, and when it happened for another handle's open, the
//    handle's next call. Other processes see gathered bytes once they are
//    written out.
//  - On such a handle, a rewrite of bytes in the file's first page (e.g. a
//    record rewritten at the start) goes through a shared mapping of that
//    page on ext4, XFS and tmpfs: every reader sees it at once, and it costs
//    no system call. A process that ignores the sharing rules and cuts the
//    file to nothing meanwhile would make the writer fault.
//  - Overlapped I/O, security attributes, templates and file attributes are
//    accepted and ignored. Completion ports are unassociated ports only.
//  - wsprintfA: "%#x" of 0 prints "0" (no prefix); "%p" prints every hex digit
//    of the (here 64-bit) pointer in upper case; wide %S/%ls/%C/%lc take
//    WCHAR (char16_t) text and print non-ASCII characters as '?'.
//  - FormatMessageA knows only our own texts (no inserts, so the arguments
//    are never read); languages 0, 0x400 and 0x409 find them, any other
//    fails with ERROR_RESOURCE_LANG_NOT_FOUND; a width limit in the low byte
//    of the flags drops the closing CR LF.
//  - GetTickCount, Sleep and GetSystemTime can run on a virtual clock for
//    tests (platform/testing.h).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define WINAPI
#define WINAPIV

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef int32_t INT;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef char CHAR;
typedef char16_t WCHAR;
typedef void VOID;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef void* LPVOID;
typedef void* PVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef BYTE* PBYTE;
typedef WORD* LPWORD;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef size_t SIZE_T;

// Handles are opaque; the layer hands out the addresses of its own objects.
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE HLOCAL;
typedef struct HWND__* HWND;
typedef struct HDC__* HDC;

// Never looked into by the layer: completion packets carry whatever pointer
// the poster chose.
typedef struct _OVERLAPPED OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16);

#define TRUE 1
#define FALSE 0

#define MAKEWORD(lo, hi) ((WORD)(((BYTE)((lo) & 0xff)) | ((WORD)((BYTE)((hi) & 0xff))) << 8))
#define MAKELONG(lo, hi) ((LONG)(((WORD)((lo) & 0xffff)) | ((DWORD)((WORD)((hi) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD)(l) & 0xffff))
#define HIWORD(l) ((WORD)(((DWORD)(l) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)((w) & 0xff))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define DELETE 0x00010000

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(primary, sub) ((((WORD)(sub)) << 10) | (WORD)(primary))

#define WM_USER 0x0400

// Error codes.
#define NO_ERROR 0
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_DATA 13
#define ERROR_OUTOFMEMORY 14
#define ERROR_BAD_UNIT 20
#define ERROR_NOT_READY 21
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_NO_DATA 232
#define ERROR_MORE_DATA 234
#define WAIT_TIMEOUT 258
#define ERROR_DELETE_PENDING 303
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_ABANDONED_WAIT_0 735
#define ERROR_OPERATION_ABORTED 995
#define ERROR_IO_PENDING 997
#define ERROR_NO_ASSOCIATION 1155
#define ERROR_INVALID_INDEX 1413
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815

extern "C" {

// Files. On Linux a file CreateFileA makes is its user's alone (mode 0600,
// whatever the umask); lpSecurityAttributes is not looked at.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI CloseHandle(HANDLE hObject);
BOOL WINAPI DeleteFileA(LPCSTR lpFileName);

// Errors, per thread.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

// Memory.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// Message texts. With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really an
// LPSTR* that receives a LocalAlloc'ed text.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list* Arguments);

// Formatting: %[-][#][0][width][.precision][h|l]type with types c d i u x X s p;
// `l` reads 32 bits. Writes at most 1024 bytes including the NUL and returns
// the characters stored.
int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
int WINAPI wvsprintfA(LPSTR lpOut, LPCSTR lpFmt, va_list arglist);

// Completion ports (unassociated ports only: FileHandle must be
// INVALID_HANDLE_VALUE and ExistingCompletionPort NULL).
HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                                     ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads);
BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped);
BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                                      PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                                      DWORD dwMilliseconds);

// Time.
DWORD WINAPI GetTickCount(void);
void WINAPI Sleep(DWORD dwMilliseconds);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);

}  // extern "C"

#endif  // _WIN32
