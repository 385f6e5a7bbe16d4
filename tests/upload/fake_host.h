// A web server as far as the upload receiver meets it: a request record
// whose ReadClient serves a body from memory in chosen chunk sizes, and that
// can fail a read or deliver nothing.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/isapi.h"

namespace tormalin::testing {

struct FakeHost {
  std::string body;
  std::string contentType = "multipart/form-data; boundary=XyZ";
  DWORD preload = 0;                // body bytes handed over in lpbData
  std::vector<DWORD> deliveries;    // bytes per read at most, the last one repeating; none: as asked
  int failingRead = -1;             // index of the read that returns FALSE
  int emptyRead = -1;               // index of the read that returns TRUE with 0 bytes
  std::vector<DWORD> asked;         // the size of every read
  std::vector<DWORD> delivered;     // the bytes every read gave
  std::size_t served = 0;
  EXTENSION_CONTROL_BLOCK ecb{};

  EXTENSION_CONTROL_BLOCK& Request() {
    served = preload < body.size() ? preload : body.size();
    asked.clear();
    delivered.clear();
    ecb = EXTENSION_CONTROL_BLOCK{};
    ecb.cbSize = sizeof(ecb);
    ecb.ConnID = this;
    ecb.cbTotalBytes = static_cast<DWORD>(body.size());
    ecb.cbAvailable = static_cast<DWORD>(served);
    ecb.lpbData = reinterpret_cast<LPBYTE>(body.data());
    ecb.lpszContentType = contentType.data();
    ecb.ReadClient = &Read;
    return ecb;
  }

  static BOOL WINAPI Read(HCONN conn, LPVOID buffer, LPDWORD size) {
    auto& host = *static_cast<FakeHost*>(conn);
    const int index = static_cast<int>(host.asked.size());
    host.asked.push_back(*size);
    host.delivered.push_back(0);
    if (index == host.failingRead) return FALSE;
    DWORD n = *size;
    if (!host.deliveries.empty()) {
      DWORD cap = host.deliveries[index < static_cast<int>(host.deliveries.size()) ? index : host.deliveries.size() - 1];
      if (cap < n) n = cap;
    }
    if (n > host.body.size() - host.served) n = static_cast<DWORD>(host.body.size() - host.served);
    if (index == host.emptyRead) n = 0;
    std::memcpy(buffer, host.body.data() + host.served, n);
    host.served += n;
    host.delivered.back() = n;
    *size = n;
    return TRUE;
  }
};

// A one-part form body around a file, as browsers post it.
inline std::string FilePartHeader(std::string_view boundary, std::string_view fileName) {
  return "--" + std::string(boundary) +
         "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"" + std::string(fileName) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

inline std::string FormBody(std::string_view boundary, std::string_view fileName, std::string_view file) {
  return FilePartHeader(boundary, fileName) + std::string(file) + "\r\n--" + std::string(boundary) + "--\r\n";
}

}  // namespace tormalin::testing
