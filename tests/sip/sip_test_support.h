// What the SIP line's tests share: pages decoded for a pixel comparison,
// and a free loopback UDP port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tormalin::testsip {

// Every page decoded to rows of bits, white = 0 whatever the photometric,
// so files with different codings compare by pixels.
inline std::vector<std::vector<std::vector<unsigned char>>> DecodePages(const std::string& path) {
  std::vector<std::vector<std::vector<unsigned char>>> pages;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return pages;
  do {
    std::uint32_t length = 0;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    std::vector<std::vector<unsigned char>> rows;
    std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (std::uint32_t y = 0; y < length; ++y) {
      if (TIFFReadScanline(tif, row.data(), y, 0) < 0) break;
      if (photometric == PHOTOMETRIC_MINISBLACK)
        for (auto& byte : row) byte = static_cast<unsigned char>(~byte);
      rows.push_back(row);
    }
    pages.push_back(std::move(rows));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

// A UDP port on 127.0.0.1 that was free a moment ago (the kernel's choice).
inline unsigned FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace tormalin::testsip
