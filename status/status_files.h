// Status reporting: the working directory, the session identifier that names
// a request's files in it (how a query gives it, which identifiers are
// accepted), the names of the three files kept there (document file, session
// status file, activity log), the "upload" progress record and the operation
// that writes a status record and its log line. The extension and the host's
// status page read and check the session identifier through the same calls,
// so that the host reads the very file the extension writes.
//
// Everything here lives in namespace tormalin.
//
// Names are composed into 255-byte text fields. When a composed name does not
// fit, the field holds the EMPTY text and the call returns false: a cut name
// could name another session's file, while an empty name makes every later
// open or delete fail harmlessly (ERROR_PATH_NOT_FOUND / invalid name).
#pragma once

#include "platform/win32.h"

namespace tormalin {

inline constexpr char WorkingDirectory[] = "c:\\winnt\\temp\\";
inline constexpr char ActivityLogName[] = "Tormalin.log";
inline constexpr DWORD UploadRecordLength = 48;

// One key of a query text and the field its value goes to.
struct QueryField {
  const char* key;
  const char** value;
};

// Splits queryString in place on '&' and '=' and walks its items from the
// first byte (delimiters in front of the first piece belong to the first
// item). An item equal to a key (ASCII letters without regard to case, every
// other byte exactly) sets that key's field to the item after it; a later
// occurrence wins. Every item is compared with the keys, also one that stands
// where a value belongs. A key that ends the text has no value and leaves its
// field as it was, and so does a key that does not occur. Values are not
// decoded. Never reads past the NUL; a null queryString changes nothing.
void ReadQueryFields(char* queryString, const QueryField* fields, unsigned count);

// The longest session identifier whose status file name (working directory,
// identifier, ".log") fits a text field: 236.
inline constexpr unsigned MaxSessionLength = 254 - (sizeof(WorkingDirectory) - 1) - 4;

// False when the session identifier holds a backslash, a slash or a colon
// (its names could leave the working directory), has more than
// MaxSessionLength characters (its status file could not be named), or is
// the activity log's name without ".log" in any letter case (its status file
// would be the log). A request with such an identifier touches no file.
bool SessionIsAcceptable(const char* session);

// "<working directory><session>.log"
bool ComposeStatusPath(char (&path)[255], const char* sessionId);
// "<working directory><session>.<title>", kept a name that Windows can
// hold and that is no session's status file: in the title, every byte that a
// Windows name cannot hold (control characters, < > : " | ? *) becomes '_',
// and when the name ends in ".log" in any letter case (trailing dots and
// spaces, which Windows drops, not counted), that dot becomes '_'. The
// client's title itself is left as it came (the result page shows it).
bool ComposeDocumentPath(char (&path)[255], const char* sessionId, const char* title);
// "<working directory>Tormalin.log" (26 characters, always fits)
void ComposeActivityLogPath(char (&path)[255]);

// The 48-byte "upload" progress record (49 with the NUL): "upload\n", then the
// total and the received count as 20 zero-padded unsigned decimal digits each,
// separated by a line feed, no line feed at the end.
void FormatUploadRecord(char (&record)[UploadRecordLength + 1], DWORD totalBytes, DWORD bytesReceived);

// The whole of the fax job's WriteStatus: replaces the record of the session
// status file at statusPath with the phase line and the message, then appends
// one UTC-stamped line to the activity log. Always returns TRUE; nothing here
// is reported. A status file held by another writer loses its record. No log
// line is lost to another writer: the writers of this process take turns at
// the log, and a log held by another process is retried for about a second.
BOOL WriteStatusRecord(const char* statusPath, const char* sessionId, const char* message, const char* phase);

// Removing a file of the session at the end of a request: attempts 100 ms
// apart until more than 5000 ms have passed since `start` (a tick count). The
// deadline is looked at only after a failed attempt, so the file always gets
// one. A file that is gone already counts as deleted (nothing is left to
// wait for), and an empty path is not tried. False: still there at the end.
inline constexpr DWORD DeletionWindowMs = 5000;
inline constexpr DWORD DeletionRetryMs = 100;
bool DeleteBeforeDeadline(const char* path, DWORD start);

}  // namespace tormalin
