// The upload receiver: takes the body of a multipart/form-data request in
// chunks, writes the posted file to the document file of the working
// directory, keeps the "upload" progress record of the session status file
// up to date, and deletes the status file when it is destroyed.
//
// Construction does the whole upload; afterwards GetDocumentPath,
// GetUploadError and GetTitle give its results. The body is never held
// whole: the receiver keeps the preloaded data or one chunk of at most 8192
// bytes (plus the few bytes held back below), each taken for its size.
//
// What the document is:
//  - The document is exactly the file part's content: it ends at the
//    delimiter line ("\r\n--" + boundary) that follows it, wherever the
//    chunk boundaries fall, whether the closing line has its final CR LF or
//    not, and whatever follows it (an epilogue, further parts). Bytes at the
//    end of a chunk that may begin the delimiter are held back (at most the
//    boundary's length + 3) until the next chunk tells; at the body's end
//    they are written. A body without its closing delimiter yields
//    everything behind the header end.
//  - The boundary is the content type's boundary parameter as the multipart
//    format defines it (name in any case, value quoted or a token). No usable
//    boundary (none, empty, an unclosed quote, more than 250 characters) is
//    code 5.
//  - The file part is the first part whose header has filename="...". Parts
//    without it in front of that part (text fields of the form) are passed
//    over. When the first part has no file name, it is saved all the same,
//    under the name with an empty title, and replaced (that file deleted) as
//    soon as a part with a file name shows up; when none does, it is the
//    document.
//  - The part header's end "\r\n\r\n" is found also when it is split over two
//    chunks; the name is taken from the header alone (never from the
//    content), from its first filename="; NUL bytes are ordinary bytes. A
//    name whose closing quote does not come before the header end counts as
//    no name.
//  - A name longer than 254 characters: UploadName keeps its title alone
//    (the folders dropped), shortened to 254 characters keeping its
//    extension. A document path that would pass 254 characters gets the
//    title's stem shortened, extension kept. Only when the working directory
//    and the session identifier alone leave no room does the path stay
//    empty, and the upload ends with code 3.
//  - A title "log" in any letter case would make the document file the
//    session status file: the document file is then named with "_log"
//    (e.g. s17._log). A document name that ends in ".log" otherwise, and
//    bytes that a Windows name cannot hold, are mended as ComposeDocumentPath
//    (status/status_files.h) says ("re: Q3.txt" is stored as s17.re_ Q3.txt,
//    "x.log" as s17.x_log). GetTitle still gives the client's title.
//  - A document file whose close fails (its last gathered bytes could not
//    be written, platform/win32.h) ends the upload with code 2, as a failed
//    write does: the document is not whole. A status record is written only
//    after its seek to the file's start has succeeded.
//
// The host's reads:
//  - Every read asks for the body's rest, at most 8192 bytes, whatever was
//    preloaded and wherever the document starts; the speed of writing the
//    document's blocks is the platform's business (its WriteFile gathers).
//  - A ReadClient that fails, or that reports success with 0 bytes before
//    the body is complete (the client has gone away), ends the upload with
//    code 6.
//  - The rest of the body behind the document is read too (and written as
//    empty blocks, each with its progress record), so that the last record
//    shows the whole body received.
//
// Destruction deletes the session status file, retrying every 100 ms until
// 5000 ms have passed (then code 7). A status file that is already gone
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND) counts as deleted, and an
// empty StatusPath is not tried: no request waits 5 seconds for nothing.
#pragma once

#include <memory>

#include "platform/isapi.h"
#include "platform/text_field.h"
#include "platform/win32.h"
#include "upload/multipart.h"

namespace tormalin {

// Upload codes.
inline constexpr LONG UploadSaved = 0;
inline constexpr LONG UploadNoMemory = 1;
inline constexpr LONG UploadWriteFailed = 2;
inline constexpr LONG UploadCannotCreate = 3;
inline constexpr LONG UploadNoHeader = 4;
inline constexpr LONG UploadNoBoundary = 5;
inline constexpr LONG UploadReadFailed = 6;
inline constexpr LONG UploadNotDeleted = 7;

inline constexpr DWORD MaxChunkLength = 8192;

struct LocalMemoryRelease {
  void operator()(BYTE* p) const { LocalFree(p); }
};
using LocalBuffer = std::unique_ptr<BYTE, LocalMemoryRelease>;

struct UploadReceiver {
  UploadReceiver(EXTENSION_CONTROL_BLOCK& request, const char* sessionId);
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  const char* GetDocumentPath() const { return DocumentPath; }
  LONG GetUploadError() const { return UploadError; }
  const char* GetTitle() const;

  // Serve construction only.
  BOOL FillChunk();
  const BYTE* NextBlock(DWORD& length);
  BOOL SaveDocument();

  char DocumentPath[TextFieldSize];
  char StatusPath[TextFieldSize];
  char UploadName[TextFieldSize];
  DWORD TotalBytes;
  EXTENSION_CONTROL_BLOCK& Request;
  // Bytes of the current chunk from ChunkOffset on not yet looked at.
  DWORD ChunkLength;
  DWORD BytesReceived;
  DWORD ChunkOffset;
  LocalBuffer Chunk;
  // Bytes at the end of the current chunk held back because they may begin
  // the delimiter line; they lead the next chunk.
  DWORD TrailerLength;
  LONG UploadError;

  // Where the scan of the multipart body stands.
  enum class Scan : BYTE { PartHeader, Content, AfterDelimiter, Epilogue };

  const char* SessionId;  // not owned: the request's query text
  DelimiterSearch Delimiter;  // "\r\n--" + boundary
  DWORD ChunkSize;  // bytes in Chunk, held-back ones included
  BYTE HeldBytes[TextFieldSize - 1];
  Scan ScanState;
  DWORD DashesAfterDelimiter;
  PartHeaderScan Header;
  bool PartIsDocument;      // the part being scanned goes to the document file
  bool DocumentIsFilePart;  // the document is a part with a file name
  bool DocumentRestart;     // a file part replaces the first part's document
  HANDLE DocumentFile;
  HANDLE StatusFile;

 private:
  bool FindFirstHeader();
  void TakePart(bool first);
  void ComposeDocumentPathFromTitle();
  void ScanChunk(DWORD& blockStart, DWORD& blockEnd);
  bool RestartDocument();
};

}  // namespace tormalin
