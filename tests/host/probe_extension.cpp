// A stand-in extension for testing the host by itself. What it does is
// chosen by the query's "mode" (the host passes the query through as is):
//   echo      read the whole body; answer with what arrived
//   stack     use 1 MiB of stack, then answer
//   hold      answer with a redirect, then keep the thread for "ms"
//   status    rewrite and delete the status file of session "probe" many
//             times; answer with the number of failed opens and deletions
// Every call, the load ("version") and the unload ("terminate") are noted
// in the file named by TORMALIN_PROBE_NOTES, one line each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/isapi.h"

namespace {

std::string Value(const char* query, const char* key) {
  std::string q = query, k = std::string(key) + "=";
  size_t at = 0;
  while ((at = q.find(k, at)) != std::string::npos) {
    if (at == 0 || q[at - 1] == '&') {
      size_t end = q.find('&', at);
      return q.substr(at + k.size(), end == std::string::npos ? std::string::npos
                                                               : end - at - k.size());
    }
    at += k.size();
  }
  return "";
}

void Note(const std::string& line) {
  const char* path = std::getenv("TORMALIN_PROBE_NOTES");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void Answer(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD length = static_cast<DWORD>(text.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &length, 0);
}

std::string Echo(EXTENSION_CONTROL_BLOCK* ecb) {
  // The sum weighs each byte by what came before it, so bytes lost, doubled
  // or out of order show.
  unsigned long long received = ecb->cbAvailable, sum = 0;
  for (DWORD i = 0; i < ecb->cbAvailable; ++i) sum = sum * 31 + ecb->lpbData[i];
  int failures = 0;
  char chunk[8192];
  while (received < ecb->cbTotalBytes) {
    DWORD size = sizeof chunk;
    if (!ecb->ReadClient(ecb->ConnID, chunk, &size)) {
      ++failures;
      // A second read after a failure must fail too, and at once.
      size = sizeof chunk;
      if (!ecb->ReadClient(ecb->ConnID, chunk, &size)) ++failures;
      break;
    }
    if (size == 0) break;
    for (DWORD i = 0; i < size; ++i) sum = sum * 31 + static_cast<unsigned char>(chunk[i]);
    received += size;
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "total=%u available=%u received=%llu sum=%llu failures=%d type=%s method=%s", ecb->cbTotalBytes,
                ecb->cbAvailable, received, sum, failures, ecb->lpszContentType, ecb->lpszMethod);
  return line;
}

int UseStack() {
  volatile char big[1 << 20];
  for (size_t i = 0; i < sizeof big; i += 4096) big[i] = static_cast<char>(i);
  return big[4096];
}

std::string StatusChurn() {
  int openFailures = 0, deleteFailures = 0;
  const char record[] = "sendfax\nPage 1 of 1 is sent...";
  for (int i = 0; i < 3000; ++i) {
    HANDLE f = CreateFileA("c:\\winnt\\temp\\probe.log", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      ++openFailures;
      continue;
    }
    DWORD written = 0;
    WriteFile(f, record, sizeof record - 1, &written, nullptr);
    CloseHandle(f);
    if (i % 3 == 2 && !DeleteFileA("c:\\winnt\\temp\\probe.log")) ++deleteFailures;
  }
  return "open-failures=" + std::to_string(openFailures) +
         " delete-failures=" + std::to_string(deleteFailures);
}

}  // namespace

extern "C" {

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  Note("version");
  if (std::getenv("TORMALIN_PROBE_REFUSE")) return FALSE;
  version->dwExtensionVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
  std::strcpy(version->lpszExtensionDesc, "host probe");
  return TRUE;
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string mode = Value(ecb->lpszQueryString, "mode");
  Note("call " + mode);
  if (mode == "hold") {
    Answer(ecb, "HTTP/1.0 301 Redirected\nLocation: ready.asp?Error=0\n\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(Value(ecb->lpszQueryString, "ms").c_str())));
    Note("done hold");
    return HSE_STATUS_SUCCESS;
  }
  std::string body;
  if (mode == "echo") body = Echo(ecb);
  else if (mode == "stack") body = "stack " + std::to_string(UseStack() >= 0);
  else if (mode == "status") body = StatusChurn();
  else body = "unknown mode";
  Note("result " + body);
  Answer(ecb, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n" + body);
  return HSE_STATUS_SUCCESS;
}

BOOL WINAPI TerminateExtension(DWORD) {
  Note("terminate");
  return TRUE;
}

}  // extern "C"
