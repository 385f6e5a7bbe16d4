// One message of the fax protocol: "key=value" lines, each ended by "\n",
// the first one "op=<name>". In values a backslash is written "\\" and a line
// feed "\n", so a value may hold any byte but NUL.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tormalin::faxwire {

// Holds a message as an ordered list of key and value strings and converts it to and from its line
// format. Setters and getters share one linear search by key, which suits short messages. Encode
// escapes backslashes and line feeds in values, so Decode can split the text at line feeds first
// and undo the escapes afterwards. Keys are written unescaped and must contain neither '=' nor a
// line feed.
class Message {
 public:
  Message() = default;
  explicit Message(std::string_view op) { Set("op", op); }

  // Replaces the value of an existing key in place, so the field keeps its position and "op" stays
  // first.
  void Set(std::string_view key, std::string_view value) {
    for (auto& field : fields_) {
      if (field.first == key) {
        field.second = std::string(value);
        return;
      }
    }
    fields_.emplace_back(std::string(key), std::string(value));
  }
  void SetNumber(std::string_view key, uint64_t value) { Set(key, std::to_string(value)); }

  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  std::string Get(std::string_view key) const {
    const std::string* value = Find(key);
    return value ? *value : std::string();
  }
  // 0 when missing or not a number.
  uint64_t Number(std::string_view key) const {
    const std::string* value = Find(key);
    if (!value || value->empty()) return 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(value->c_str(), &end, 10);
    // The whole value must be consumed: "12" gives 12, "12x" gives 0.
    return (end && *end == '\0') ? static_cast<uint64_t>(n) : 0;
  }
  // Keeps the low 32 bits: 4294967297 gives 1.
  uint32_t Number32(std::string_view key) const { return static_cast<uint32_t>(Number(key)); }
  std::string Op() const { return Get("op"); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

  std::string Encode() const {
    std::string text;
    for (const auto& [key, value] : fields_) {
      text += key;
      text += '=';
      for (char c : value) {
        if (c == '\\') text += "\\\\";
        else if (c == '\n') text += "\\n";
        else text += c;
      }
      text += '\n';
    }
    return text;
  }

  // Clears the target first; on false it may hold the fields read before the fault, so it should
  // not be used.
  static bool Decode(std::string_view text, Message* out) {
    out->fields_.clear();
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      // Even the last line needs its line feed; a text cut short is rejected.
      if (end == std::string_view::npos) return false;
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end + 1);
      // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c".
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos || eq == 0) return false;
      std::string value;
      std::string_view raw = line.substr(eq + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
          value += raw[i];
          continue;
        }
        // Steps to the character after the backslash; a backslash that ends the value is
        // malformed.
        if (++i == raw.size()) return false;
        if (raw[i] == '\\') value += '\\';
        else if (raw[i] == 'n') value += '\n';
        else return false;
      }
      // Repeated keys are all kept here, and lookups return the first.
      out->fields_.emplace_back(std::string(line.substr(0, eq)), std::move(value));
    }
    return !out->fields_.empty();
  }

 private:
  // The pointer is good only until the fields change.
  const std::string* Find(std::string_view key) const {
    for (const auto& field : fields_)
      if (field.first == key) return &field.second;
    return nullptr;
  }

  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace tormalin::faxwire
