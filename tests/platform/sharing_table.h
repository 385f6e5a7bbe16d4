// The sharing rules as a table: the nine modes of reading and writing with
// their share flags, and which second opens each first one allows.
#pragma once

#include <utility>
#include <vector>

#include "platform/win32.h"

namespace {

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD sR = FILE_SHARE_READ, sW = FILE_SHARE_WRITE, sRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

struct Mode {
  DWORD access, share;
  bool operator==(const Mode&) const = default;
};

// The platform's table of second opens that succeed after a first one; every
// other pair of these nine modes is a sharing violation.
const std::vector<std::pair<Mode, std::vector<Mode>>> AllowedSecondOpens = {
    {{R, sR}, {{R, sR}, {R, sRW}}},
    {{R, sW}, {{W, sR}, {W, sRW}}},
    {{R, sRW}, {{R, sR}, {R, sRW}, {W, sR}, {W, sRW}, {RW, sR}, {RW, sRW}}},
    {{W, sR}, {{R, sW}, {R, sRW}}},
    {{W, sW}, {{W, sW}, {W, sRW}}},
    {{W, sRW}, {{R, sW}, {R, sRW}, {W, sW}, {W, sRW}, {RW, sW}, {RW, sRW}}},
    {{RW, sR}, {{R, sRW}}},
    {{RW, sW}, {{W, sRW}}},
    {{RW, sRW}, {{R, sRW}, {W, sRW}, {RW, sRW}}},
};

}  // namespace
