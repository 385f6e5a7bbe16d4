// The records the fax client hands out. Each is one heap block holding the
// records and, behind them, the strings they point to, so that one
// FaxFreeBuffer releases everything.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/faxapi.h"
#include "faxwire/faxwire.h"

namespace tormalin::platform::fax {

// Measures strings on the first pass (base null), stores them on the second.
class StringPool {
 public:
  explicit StringPool(char* base) : base_(base) {}
  const char* Put(std::string_view text) {
    if (!base_) {
      size_ += text.size() + 1;
      return nullptr;
    }
    char* out = base_ + size_;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    size_ += text.size() + 1;
    return out;
  }
  // A field of the message, or null when the message lacks it.
  const char* PutField(const faxwire::Message& message, std::string_view key) {
    if (!message.Has(key)) return nullptr;
    return Put(message.Get(key));
  }
  std::size_t Size() const { return size_; }

 private:
  char* base_;
  std::size_t size_ = 0;
};

// `fill(record, index, pool)` is called twice per record: once to measure,
// once to store. Null when memory runs out.
template <class Record, class Fill>
Record* PackRecords(std::size_t count, Fill fill) {
  std::vector<Record> scratch(count ? count : 1);
  StringPool measure(nullptr);
  for (std::size_t i = 0; i < count; ++i) fill(&scratch[i], i, measure);
  std::size_t total = sizeof(Record) * (count ? count : 1) + measure.Size();
  void* block = std::calloc(1, total);
  if (!block) return nullptr;
  Record* records = static_cast<Record*>(block);
  StringPool pool(static_cast<char*>(block) + sizeof(Record) * (count ? count : 1));
  for (std::size_t i = 0; i < count; ++i) fill(&records[i], i, pool);
  return records;
}

inline FILETIME FileTimeFrom(uint64_t value) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return t;
}

// A device status from the "s.*" fields of an event or a status reply.
void FillDeviceStatus(FAX_DEVICE_STATUSA* status, const faxwire::Message& snapshot, StringPool& pool);
// The index-th entry of a job list.
void FillJobEntry(FAX_JOB_ENTRYA* entry, const faxwire::Message& list, std::size_t index, StringPool& pool);
// The index-th entry of a port list.
void FillPortInfo(FAX_PORT_INFOA* port, const faxwire::Message& list, std::size_t index, StringPool& pool);

}  // namespace tormalin::platform::fax
