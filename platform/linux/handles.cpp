/*
 * Maps handle numbers to shared objects in one table behind one mutex. AddHandle issues a number,
 * FindHandle gives out a reference that stays valid after the lock is gone, and RemoveHandle takes
 * the entry out before it calls OnClose. CloseHandle goes through fixed steps: look up, ask for a
 * planned fault, check that the object allows closing, remove, then read CloseError.
 */
#include "platform/linux/handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/testing.h"

namespace tormalin::platform {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
  // Starts well away from 0 and -1; steps of 4 like the platform's handles.
  uintptr_t next = 0x1000;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be closed during exit
  return *t;
}

}  // namespace

// The object must not be null: FindHandle would report it as missing, and RemoveHandle would call
// OnClose through it.
HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> FindHandle(HANDLE handle) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    object = std::move(it->second);
    t.objects.erase(it);
  }
  // Runs after the lock is released, so an OnClose that uses the table does not block on the same
  // mutex.
  object->OnClose();
  return object;
}

std::vector<std::shared_ptr<HandleObject>> AllHandles() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  std::vector<std::shared_ptr<HandleObject>> all;
  all.reserve(t.objects.size());
  for (auto& [value, object] : t.objects) all.push_back(object);
  return all;
}

}  // namespace tormalin::platform

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
  using namespace tormalin::platform;
  DWORD error = 0;
  auto object = FindHandle(hObject);
  if (tormalin::testing::ShouldFail(tormalin::testing::Call::CloseHandle,
                                    object ? object->FaultPath() : nullptr, &error)) {
    SetLastError(error);
    return FALSE;
  }
  // When two threads close the same handle, the one whose RemoveHandle finds nothing gets the
  // error. An object that refuses closing stays in the table.
  if (!object || !object->ClosedByCloseHandle() || !RemoveHandle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (DWORD unfinished = object->CloseError()) {
    SetLastError(unfinished);
    return FALSE;
  }
  return TRUE;
}
