// FormatMessageA from the system table: our own short texts for the codes
// this layer and the fax client raise.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/testing.h"

namespace {

// FormatMessageA may cut the last two characters of a text without looking at them, so an entry
// added without the closing CR LF would lose two characters of its message.
struct Message {
  DWORD code;
  const char* text;
};

// Every text ends in CR LF, as the platform's own do.
constexpr Message Messages[] = {
    {ERROR_SUCCESS, "Completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "File not found.\r\n"},
    {ERROR_PATH_NOT_FOUND, "Path not found.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files.\r\n"},
    {ERROR_ACCESS_DENIED, "Access denied.\r\n"},
    {ERROR_INVALID_HANDLE, "Invalid handle.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory for this command.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY, "Not enough memory to finish the operation.\r\n"},
    {ERROR_BAD_UNIT, "No such device.\r\n"},
    {ERROR_NOT_READY, "Device not ready.\r\n"},
    {ERROR_GEN_FAILURE, "Device not working.\r\n"},
    {ERROR_SHARING_VIOLATION, "File is in use by another open handle.\r\n"},
    {ERROR_HANDLE_EOF, "End of file reached.\r\n"},
    {ERROR_HANDLE_DISK_FULL, "Disk is full.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "File already exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "Invalid parameter.\r\n"},
    {ERROR_DISK_FULL, "Not enough free space on the disk.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "Buffer too small for the data.\r\n"},
    {ERROR_INVALID_NAME, "Bad file, directory or volume name syntax.\r\n"},
    {ERROR_NEGATIVE_SEEK, "Cannot move before the start of the file.\r\n"},
    {ERROR_ALREADY_EXISTS, "It already exists.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "File name or extension too long.\r\n"},
    {ERROR_NO_DATA, "No data available.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {WAIT_TIMEOUT, "The wait timed out.\r\n"},
    {ERROR_DELETE_PENDING, "File is about to be deleted.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, "No message text for this message number.\r\n"},
    {ERROR_ABANDONED_WAIT_0, "The wait was abandoned.\r\n"},
    {ERROR_OPERATION_ABORTED, "I/O was aborted (thread exit or cancel request).\r\n"},
    {ERROR_IO_PENDING, "I/O is in progress.\r\n"},
    {ERROR_NO_ASSOCIATION, "No application is associated with this file type for this action.\r\n"},
    {ERROR_INVALID_INDEX, "Invalid index.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND, "No message text in the requested language.\r\n"},
    {7001, "Fax server out of memory.\r\n"},
    {7002, "Outbound routing group not found.\r\n"},
    {7003, "Outbound routing group badly configured.\r\n"},
    {7004, "Routing group still used by a rule.\r\n"},
    {7005, "Outbound routing rule not found.\r\n"},
    {7006, "Archive folder must be on NTFS.\r\n"},
    {7007, "Same folder used for inbox and sent items.\r\n"},
    {7008, "Fax server cannot access the file or folder.\r\n"},
    {7009, "Fax job or message not found.\r\n"},
    {7010, "Too many active fax devices for this edition.\r\n"},
    {7011, "Not supported on this edition.\r\n"},
    {7012, "Server API version does not support this.\r\n"},
    {7013, "Too many recipients in one broadcast.\r\n"},
};

// Searches from the top, so with a duplicate code the earlier entry would win. Null means there is
// no text; code 0 has one and is found like the others.
const char* FindText(DWORD code) {
  for (const Message& m : Messages)
    if (m.code == code) return m.text;
  return nullptr;
}

// The ids are compared whole, not by primary language: 0x0409 passes, while British English,
// 0x0809, is refused.
bool LanguageKnown(DWORD language) {
  // 0 searches every language; the neutral/default id and US English are ours.
  return language == 0 || language == MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) || language == 0x0409;
}

}  // namespace

// Returns the length without the NUL, or 0 with the last error set. No text is empty, even without
// its line break, so 0 always means failure. The checks run in a fixed order: an unknown code
// asked for in an unknown language reports the language error.
extern "C" DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID /*lpSource*/, DWORD dwMessageId,
                                       DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                       va_list* /*Arguments*/) {
  DWORD error = 0;
  if (tormalin::testing::ShouldFail(tormalin::testing::Call::FormatMessageA, nullptr, &error)) {
    SetLastError(error);
    return 0;
  }
  // A source string is refused even when the system table is asked for as well. The null check
  // covers both output modes, since the allocating one also writes through lpBuffer.
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & FORMAT_MESSAGE_FROM_STRING) ||
      lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!LanguageKnown(dwLanguageId)) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const char* found = FindText(dwMessageId);
  if (found == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The view lets the line break be cut off by shortening the length, with the constant text
  // itself unchanged: "File not found." has 17 characters with CR LF and 15 without.
  std::string_view text(found);
  // A width limit in the low byte means "no line breaks"; our texts have
  // only the closing one. None of our texts has inserts, so the arguments
  // are never looked at.
  if (dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) text.remove_suffix(2);
  DWORD length = static_cast<DWORD>(text.size());

  // In this mode lpBuffer is really the address of a pointer, which receives the new block. It is
  // set only after the allocation succeeded; on failure the caller's pointer keeps its old value.
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // Here nSize is a minimum, not a limit: for a 17-character text, nSize 0 allocates 18 bytes
    // and nSize 100 allocates 100.
    DWORD size = nSize > length + 1 ? nSize : length + 1;
    // The caller owns the block and releases it with LocalFree, which calls free; the allocation
    // must therefore stay with malloc.
    char* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(block, text.data(), length);
    // The copy takes only length characters and malloc does not clear the block, so the NUL has to
    // be written separately.
    block[length] = '\0';
    *reinterpret_cast<LPSTR*>(lpBuffer) = block;
    return length;
  }
  // A text that does not fit is never cut short, and the buffer stays untouched. A 17-character
  // text needs nSize 18, one more for the NUL; 17 fails.
  if (nSize < length + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpBuffer, text.data(), length);
  lpBuffer[length] = '\0';
  return length;
}
