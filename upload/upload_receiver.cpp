/*
 * Runs a multipart upload from construction to the deletion of its status file. The constructor
 * gets past the first part header, composes the paths and the delimiter, then enters SaveDocument,
 * which pulls blocks through NextBlock: FillChunk supplies bytes and ScanChunk picks the
 * document's span out of them. ChunkOffset and ChunkLength mark the unread rest of the chunk, and
 * TrailerLength passes the held-back tail from one scan to the next fill. ScanState carries the
 * parse across chunk ends, and a nonzero UploadError makes FillChunk and NextBlock stop.
 */
#include "upload/upload_receiver.h"

#include <cstring>

#include "status/status_files.h"

namespace tormalin {
namespace {

constexpr std::size_t WorkingDirectoryLength = sizeof(WorkingDirectory) - 1;

LocalBuffer TakeMemory(DWORD size) {
  // LocalAlloc(0) may hand out NULL; a chunk always has room for one byte.
  return LocalBuffer(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size ? size : 1)));
}

void CloseIfOpen(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

// FILE_SHARE_READ lets others read the file while it is open here but not delete it, so a handle
// must be closed before its file is deleted. CREATE_ALWAYS empties a file already there under that
// name.
HANDLE CreateForWriting(const char* path) {
  return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
}

}  // namespace

UploadReceiver::UploadReceiver(EXTENSION_CONTROL_BLOCK& request, const char* sessionId)
    : TotalBytes(request.cbTotalBytes),
      Request(request),
      ChunkLength(request.cbAvailable),
      BytesReceived(request.cbAvailable),
      ChunkOffset(0),
      TrailerLength(0),
      UploadError(UploadSaved),
      SessionId(sessionId ? sessionId : ""),
      ChunkSize(0),
      ScanState(Scan::PartHeader),
      DashesAfterDelimiter(0),
      PartIsDocument(false),
      DocumentIsFilePart(false),
      DocumentRestart(false),
      DocumentFile(INVALID_HANDLE_VALUE),
      StatusFile(INVALID_HANDLE_VALUE) {
  // The early returns below leave these fields empty, so the getters and the destructor still find
  // terminated strings.
  std::memset(DocumentPath, 0, sizeof(DocumentPath));
  std::memset(StatusPath, 0, sizeof(StatusPath));
  std::memset(UploadName, 0, sizeof(UploadName));
  Delimiter.Start({});
  Header.Start();

  // A host that announces more preloaded bytes than the body has is not
  // believed beyond the body.
  if (BytesReceived > TotalBytes) BytesReceived = ChunkLength = TotalBytes;
  if (ChunkLength > 0) {
    Chunk = TakeMemory(ChunkLength);
    if (!Chunk) {
      UploadError = UploadNoMemory;
      return;
    }
    std::memcpy(Chunk.get(), request.lpbData, ChunkLength);
    ChunkSize = ChunkLength;
  }

  if (!FindFirstHeader()) {
    UploadError = UploadNoHeader;
    return;
  }
  TakePart(true);
  ComposeDocumentPathFromTitle();
  ComposeStatusPath(StatusPath, SessionId);

  std::string_view boundary = FindBoundary(request.lpszContentType);
  if (boundary.empty() || boundary.size() > MaxBoundaryLength) {
    UploadError = UploadNoBoundary;
    return;
  }
  // The size check above must come first: 250 boundary characters plus the 4 in front make 254
  // bytes, which just fit.
  char delimiter[TextFieldSize];
  std::memcpy(delimiter, "\r\n--", 4);
  std::memcpy(delimiter + 4, boundary.data(), boundary.size());
  Delimiter.Start(std::string_view(delimiter, 4 + boundary.size()));
  ScanState = Scan::Content;

  SaveDocument();
}

UploadReceiver::~UploadReceiver() {
  CloseIfOpen(DocumentFile);
  CloseIfOpen(StatusFile);
  // Has to follow the closing of StatusFile, whose share mode would block the deletion.
  if (!DeleteBeforeDeadline(StatusPath, GetTickCount())) UploadError = UploadNotDeleted;
  Chunk.reset();
}

const char* UploadReceiver::GetTitle() const {
  const char* title = UploadName;
  for (const char* p = UploadName; *p; ++p)
    if (*p == '\\' || *p == '/') title = p + 1;
  return title;
}

// Keeps a chunk that still has unread bytes, such as the preloaded data behind the first header;
// otherwise reads the next one. FALSE while UploadError is still UploadSaved means the body is
// complete.
BOOL UploadReceiver::FillChunk() {
  if (UploadError != UploadSaved) return FALSE;
  if (Chunk && ChunkLength > 0) return TRUE;

  const DWORD held = TrailerLength;
  // The tail must be saved before Chunk is freed. If a chunk ends in "\r\n-" and held is 3, those
  // 3 bytes open the next chunk, and a delimiter split there is found whole.
  if (held) std::memcpy(HeldBytes, Chunk.get() + ChunkSize - held, held);
  Chunk.reset();
  ChunkSize = 0;
  TrailerLength = 0;
  ChunkOffset = 0;
  ChunkLength = 0;

  if (BytesReceived >= TotalBytes) return FALSE;
  DWORD wanted = TotalBytes - BytesReceived;
  // With 20000 bytes in all and 8000 preloaded, full reads bring 8192 and then 3808 bytes.
  if (wanted > MaxChunkLength) wanted = MaxChunkLength;
  Chunk = TakeMemory(held + wanted);
  if (!Chunk) {
    UploadError = UploadNoMemory;
    return FALSE;
  }
  if (held) std::memcpy(Chunk.get(), HeldBytes, held);

  DWORD delivered = wanted;
  if (!Request.ReadClient(Request.ConnID, Chunk.get() + held, &delivered) || delivered == 0) {
    UploadError = UploadReadFailed;
    Chunk.reset();
    return FALSE;
  }
  if (delivered > wanted) delivered = wanted;  // never believe more than the buffer holds
  BytesReceived += delivered;
  ChunkSize = held + delivered;
  ChunkLength = ChunkSize;
  return TRUE;
}

// The scan starts at the body's first byte, so the opening boundary line passes as header text and
// the boundary need not be known yet. Bytes behind the header end stay in the chunk as the start
// of the content.
bool UploadReceiver::FindFirstHeader() {
  for (;;) {
    if (!FillChunk()) return false;
    bool ended = false;
    std::size_t used = Header.Feed(Chunk.get() + ChunkOffset, ChunkLength, ended);
    ChunkOffset += static_cast<DWORD>(used);
    ChunkLength -= static_cast<DWORD>(used);
    if (ended) return true;
  }
}

// Decides whether the part whose header just ended becomes the document. DocumentIsFilePart is not
// cleared once set, so a restart happens at most once; other later parts are passed over and leave
// UploadName alone.
void UploadReceiver::TakePart(bool first) {
  const bool named = Header.NameFound;
  if (first) {
    PartIsDocument = true;
    DocumentIsFilePart = named;
  } else if (named && !DocumentIsFilePart) {
    PartIsDocument = true;
    DocumentIsFilePart = true;
    DocumentRestart = true;
  } else {
    PartIsDocument = false;
    return;
  }
  if (named)
    Header.Name.Finish(UploadName);
  else
    UploadName[0] = '\0';
}

void UploadReceiver::ComposeDocumentPathFromTitle() {
  // The 1 is for the dot behind the session identifier. With a 20-character directory and "s17",
  // 24 are used and 230 remain; the test below keeps the unsigned subtraction from wrapping.
  const std::size_t used = WorkingDirectoryLength + std::strlen(SessionId) + 1;
  const std::size_t room = used < TextFieldSize - 1 ? TextFieldSize - 1 - used : 0;
  char title[TextFieldSize];
  MakeDocumentTitle(GetTitle(), room, title);
  ComposeDocumentPath(DocumentPath, SessionId, title);
}

// Consumes the whole unread chunk and yields at most one span of document bytes, empty when the
// chunk holds none.
void UploadReceiver::ScanChunk(DWORD& blockStart, DWORD& blockEnd) {
  BYTE* data = Chunk.get();
  DWORD pos = ChunkOffset;
  const DWORD end = ChunkOffset + ChunkLength;
  const bool lastChunk = BytesReceived >= TotalBytes;
  blockStart = blockEnd = pos;

  while (pos < end) {
    switch (ScanState) {
      case Scan::Content: {
        std::size_t held = 0;
        std::size_t found = Delimiter.Find(data + pos, end - pos, held);
        if (found < end - pos) {
          if (PartIsDocument) {
            blockStart = pos;
            blockEnd = pos + static_cast<DWORD>(found);
          }
          pos += static_cast<DWORD>(found) + Delimiter.Length;
          // Once the file part has ended, nothing behind it matters.
          ScanState = (PartIsDocument && DocumentIsFilePart) ? Scan::Epilogue : Scan::AfterDelimiter;
          DashesAfterDelimiter = 0;
          break;
        }
        if (lastChunk) held = 0;  // nothing follows: they are not the delimiter
        if (PartIsDocument) {
          blockStart = pos;
          blockEnd = end - static_cast<DWORD>(held);
        }
        // FillChunk takes this many bytes from the chunk's end; they are left out of the block, so
        // they are not written twice.
        TrailerLength = static_cast<DWORD>(held);
        pos = end;
        break;
      }
      case Scan::AfterDelimiter:
        // "--" right behind the delimiter closes the body; anything else
        // begins the next part's header.
        if (data[pos] == '-' && DashesAfterDelimiter < 2) {
          ++pos;
          if (++DashesAfterDelimiter == 2) ScanState = Scan::Epilogue;
          break;
        }
        // The byte at pos is not consumed: the header scan reads it next.
        Header.Start();
        ScanState = Scan::PartHeader;
        break;
      case Scan::PartHeader: {
        bool ended = false;
        pos += static_cast<DWORD>(Header.Feed(data + pos, end - pos, ended));
        if (ended) {
          TakePart(false);
          ScanState = Scan::Content;
          // A span found earlier in this chunk belongs to the document being replaced and must not
          // reach the new file.
          if (DocumentRestart) blockStart = blockEnd = pos;
        }
        break;
      }
      case Scan::Epilogue:
        pos = end;
        break;
    }
  }
  ChunkOffset = end;
  ChunkLength = 0;
}

const BYTE* UploadReceiver::NextBlock(DWORD& length) {
  length = 0;
  if (UploadError != UploadSaved) return nullptr;
  if (!FillChunk()) return nullptr;
  DWORD start = 0, end = 0;
  ScanChunk(start, end);
  length = end - start;
  return Chunk.get() + start;
}

bool UploadReceiver::RestartDocument() {
  DocumentRestart = false;
  char replaced[TextFieldSize];
  // Composing the new path overwrites DocumentPath, so the old one is copied first.
  CopyBounded(replaced, FieldText(DocumentPath));
  CloseIfOpen(DocumentFile);
  // Deleting comes before creating because both paths can be equal, as when the new name ends in a
  // separator and its title is empty.
  DeleteFileA(replaced);
  ComposeDocumentPathFromTitle();
  DocumentFile = CreateForWriting(DocumentPath);
  return DocumentFile != INVALID_HANDLE_VALUE;
}

BOOL UploadReceiver::SaveDocument() {
  DocumentFile = CreateForWriting(DocumentPath);
  if (DocumentFile == INVALID_HANDLE_VALUE) {
    UploadError = UploadCannotCreate;
    return FALSE;
  }
  // Failure here does not stop the upload: the seek on an invalid handle fails and the records are
  // skipped.
  StatusFile = CreateForWriting(StatusPath);

  BOOL result = TRUE;
  DWORD length = 0;
  // An empty block is not null, so the loop goes on through chunks without document bytes and
  // still records progress.
  while (const BYTE* block = NextBlock(length)) {
    if (DocumentRestart && !RestartDocument()) {
      UploadError = UploadCannotCreate;
      result = FALSE;
      break;
    }
    DWORD written = 0;
    if (length > 0 && !WriteFile(DocumentFile, block, length, &written, nullptr)) {
      UploadError = UploadWriteFailed;
      result = FALSE;
      break;
    }
    char record[UploadRecordLength + 1];
    // Records have a fixed length, so each one written at the start covers the one before
    // completely.
    FormatUploadRecord(record, TotalBytes, BytesReceived);
    // A record written where a failed seek left the pointer would stand
    // behind the one before instead of replacing it.
    if (SetFilePointer(StatusFile, 0, nullptr, FILE_BEGIN) == 0)
      WriteFile(StatusFile, record, UploadRecordLength, &written, nullptr);
  }

  // The last gathered bytes reach the document file when it is closed: a
  // close that fails has lost some of them, and the document is not whole.
  if (DocumentFile != INVALID_HANDLE_VALUE && !CloseHandle(DocumentFile) && UploadError == UploadSaved) {
    UploadError = UploadWriteFailed;
    result = FALSE;
  }
  // Keeps the destructor from closing the handle a second time.
  DocumentFile = INVALID_HANDLE_VALUE;
  CloseIfOpen(StatusFile);
  return result;
}

}  // namespace tormalin
