#include "upload/multipart.h"

#include <cstdint>
#include <cstring>

namespace tormalin {
namespace {

constexpr std::string_view HeaderEnd = "\r\n\r\n";
constexpr std::string_view FileNameKey = "filename=\"";
constexpr std::size_t TailSize = sizeof(FileNameCapture::TitleTail);

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

std::string_view FindBoundary(const char* contentType) {
  if (!contentType) return {};
  std::string_view text(contentType);
  std::size_t pos = text.find(';');  // parameters follow the media type
  while (pos != std::string_view::npos && pos < text.size()) {
    ++pos;  // past ';'
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    std::size_t nameStart = pos;
    while (pos < text.size() && text[pos] != '=' && text[pos] != ';') ++pos;
    std::size_t nameEnd = pos;
    while (nameEnd > nameStart && IsSpace(text[nameEnd - 1])) --nameEnd;
    if (pos >= text.size()) return {};
    if (text[pos] == ';') continue;  // a parameter without a value
    ++pos;                           // past '='
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::string_view value;
    if (pos < text.size() && text[pos] == '"') {
      std::size_t close = text.find('"', pos + 1);
      if (close == std::string_view::npos) return {};
      value = text.substr(pos + 1, close - pos - 1);
      pos = text.find(';', close + 1);
    } else {
      std::size_t end = pos;
      while (end < text.size() && text[end] != ';' && !IsSpace(text[end])) ++end;
      value = text.substr(pos, end - pos);
      pos = text.find(';', end);
    }
    if (EqualsIgnoringCase(text.substr(nameStart, nameEnd - nameStart), "boundary")) return value;
  }
  return {};
}

void DelimiterSearch::Start(std::string_view delimiter) {
  Length = static_cast<DWORD>(delimiter.size() < sizeof(Pattern) - 1 ? delimiter.size() : sizeof(Pattern) - 1);
  if (Length > 0) std::memcpy(Pattern, delimiter.data(), Length);
  Pattern[Length] = '\0';
}

namespace {

// 16 bytes in one register where the machine has them (GCC's and Clang's
// vector extension; elsewhere the compiler splits it).
typedef BYTE Bytes16 __attribute__((vector_size(16)));

// Places at..at+15 where the first byte stands at the start and the last
// byte m - 1 further on, as 0xFF bytes. (Vectors pass through references:
// a 32-bit build without SSE would pass them by value differently.)
void Candidates(const BYTE* at, std::size_t m, BYTE first, BYTE last, Bytes16& out) {
  Bytes16 heads, tails;
  std::memcpy(&heads, at, sizeof heads);
  std::memcpy(&tails, at + m - 1, sizeof tails);
  out = reinterpret_cast<Bytes16>((heads == first) & (tails == last));
}

}  // namespace

std::size_t DelimiterSearch::Find(const BYTE* data, std::size_t length, std::size_t& held) const {
  held = 0;
  const std::size_t m = Length;
  if (m == 0) return length;
  if (length >= m) {
    const BYTE first = static_cast<BYTE>(Pattern[0]);
    const BYTE last = static_cast<BYTE>(Pattern[m - 1]);
    const std::size_t starts = length - m + 1;  // places where a whole delimiter fits
    auto matchesAt = [&](std::size_t at) {
      return data[at] == first && data[at + m - 1] == last && std::memcmp(data + at, Pattern, m) == 0;
    };
    std::size_t i = 0;
    // 64 places per step; one test for all of them.
    for (; i + 64 <= starts; i += 64) {
      Bytes16 a, b, c, d;
      Candidates(data + i, m, first, last, a);
      Candidates(data + i + 16, m, first, last, b);
      Candidates(data + i + 32, m, first, last, c);
      Candidates(data + i + 48, m, first, last, d);
      Bytes16 any = a | b | c | d;
      uint64_t low, high;
      std::memcpy(&low, &any, sizeof low);
      std::memcpy(&high, reinterpret_cast<const char*>(&any) + sizeof low, sizeof high);
      if ((low | high) == 0) continue;
      for (std::size_t k = 0; k < 64; ++k)
        if (matchesAt(i + k)) return i + k;
    }
    for (; i < starts; ++i)
      if (matchesAt(i)) return i;
  }
  // No whole occurrence: the earliest start in the last m - 1 bytes that
  // matches the pattern up to the data's end is the longest tail.
  const BYTE first = static_cast<BYTE>(Pattern[0]);
  for (std::size_t i = length > m - 1 ? length - (m - 1) : 0; i < length; ++i) {
    const void* hit = std::memchr(data + i, first, length - i);
    if (!hit) break;
    i = static_cast<std::size_t>(static_cast<const BYTE*>(hit) - data);
    if (std::memcmp(data + i, Pattern, length - i) == 0) {
      held = length - i;
      break;
    }
  }
  return length;
}

void FileNameCapture::Start() {
  Whole[0] = '\0';
  WholeLength = 0;
  TitleHead[0] = '\0';
  TitleLength = 0;
}

void FileNameCapture::Add(char c) {
  if (WholeLength < sizeof(Whole) - 1) Whole[WholeLength] = c;
  ++WholeLength;
  if (c == '\\' || c == '/') {
    TitleLength = 0;
    return;
  }
  if (TitleLength < sizeof(TitleHead) - 1) TitleHead[TitleLength] = c;
  TitleTail[TitleLength % TailSize] = c;
  ++TitleLength;
}

void FileNameCapture::Finish(char (&uploadName)[TextFieldSize]) const {
  constexpr std::size_t limit = TextFieldSize - 1;
  if (WholeLength <= limit) {
    CopyBounded(uploadName, std::string_view(Whole, WholeLength));
    return;
  }
  // Too long for the field: keep the title alone, which is what names the
  // document and what the redirect shows.
  if (TitleLength <= limit) {
    CopyBounded(uploadName, std::string_view(TitleHead, TitleLength));
    return;
  }
  char tail[TailSize];
  for (std::size_t i = 0; i < TailSize; ++i) tail[i] = TitleTail[(TitleLength + i) % TailSize];
  std::string_view tailText(tail, TailSize);
  std::size_t dot = tailText.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : tailText.substr(dot);
  if (extension.size() >= limit) extension = {};
  std::size_t stem = limit - extension.size();
  std::memcpy(uploadName, TitleHead, stem);
  if (!extension.empty()) std::memcpy(uploadName + stem, extension.data(), extension.size());
  uploadName[limit] = '\0';
}

void PartHeaderScan::Start() {
  HeaderEndMatched = 0;
  KeyMatched = 0;
  InName = false;
  NameFound = false;
  Name.Start();
}

std::size_t PartHeaderScan::Feed(const BYTE* data, std::size_t length, bool& ended) {
  ended = false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(data[i]);

    if (c == HeaderEnd[HeaderEndMatched]) {
      ++HeaderEndMatched;
    } else {
      HeaderEndMatched = (c == '\r') ? 1 : 0;
    }
    if (HeaderEndMatched == HeaderEnd.size()) {
      if (InName) {  // the quote never closed
        InName = false;
        Name.Start();
      }
      ended = true;
      return i + 1;
    }

    if (NameFound) continue;
    if (InName) {
      if (c == '"') {
        InName = false;
        NameFound = true;
      } else {
        Name.Add(c);
      }
      continue;
    }
    // 'f' occurs once in the key, so a mismatch can only restart on 'f'.
    if (c == FileNameKey[KeyMatched]) {
      ++KeyMatched;
    } else {
      KeyMatched = (c == FileNameKey[0]) ? 1 : 0;
    }
    if (KeyMatched == FileNameKey.size()) {
      KeyMatched = 0;
      InName = true;
      Name.Start();
    }
  }
  return length;
}

void ShortenKeepingExtension(std::string_view text, std::size_t limit, char* out, std::size_t outSize) {
  if (limit > outSize - 1) limit = outSize - 1;
  if (text.size() <= limit) {
    CopyBounded(out, outSize, text);
    return;
  }
  std::size_t dot = text.rfind('.');
  std::string_view extension;
  if (dot != std::string_view::npos && dot > 0 && text.size() - dot < limit) extension = text.substr(dot);
  std::size_t stem = limit - extension.size();
  std::memcpy(out, text.data(), stem);
  if (!extension.empty()) std::memcpy(out + stem, extension.data(), extension.size());
  out[limit] = '\0';
}

void MakeDocumentTitle(std::string_view title, std::size_t limit, char (&out)[TextFieldSize]) {
  char distinct[TextFieldSize + 1];
  if (EqualsIgnoringCase(title, "log")) {
    distinct[0] = '_';
    std::memcpy(distinct + 1, title.data(), title.size());  // "log": never empty
    title = std::string_view(distinct, title.size() + 1);
  }
  ShortenKeepingExtension(title, limit, out, sizeof(out));
  // Cutting a longer title can also land on "log".
  if (EqualsIgnoringCase(FieldText(out), "log")) out[0] = '_';
}

}  // namespace tormalin
