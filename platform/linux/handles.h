// The process's handle table. A HANDLE is a number the table hands out, never
// an object's address: a closed or made-up handle is found missing instead
// of being dereferenced. The table holds its objects by shared_ptr, so a
// thread still working with an object (a waiter on a completion port, a
// ReadFile in progress) keeps it alive after another thread closed the handle.
#pragma once

#include <memory>
#include <vector>

#include "platform/win32.h"

namespace tormalin::platform {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // False for objects that CloseHandle must refuse (fax server and port
  // handles are closed by FaxClose).
  virtual bool ClosedByCloseHandle() const { return true; }
  // Called once, when the handle leaves the table.
  virtual void OnClose() {}
  // After OnClose: what closing could not finish (a file's gathered bytes
  // that did not reach the disk). CloseHandle then fails with it, the handle
  // closed all the same.
  virtual DWORD CloseError() const { return ERROR_SUCCESS; }
  // The Windows path that planned faults match for calls on this handle.
  virtual const char* FaultPath() const { return nullptr; }
};

// Never NULL nor INVALID_HANDLE_VALUE; values are not reused.
HANDLE AddHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> FindHandle(HANDLE handle);
// Takes the handle out of the table and calls OnClose; null when missing.
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> FindHandleOf(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(FindHandle(handle));
}

// A snapshot of every object in the table.
std::vector<std::shared_ptr<HandleObject>> AllHandles();

}  // namespace tormalin::platform
