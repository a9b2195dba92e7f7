/*
 * Each default operation passes its arguments straight to the matching Win32 call; an atomic
 * pointer, starting at a built-in base-class instance, decides which object FileOps returns.
 */
#include "common/FileOps.h"

#include <atomic>

namespace {
IFileOps g_system;
std::atomic<IFileOps*> g_ops{&g_system};
}  // namespace

HANDLE IFileOps::Create(const wchar_t* path, DWORD access, DWORD share, DWORD disposition) {
  // No security attributes or template handle, and files it creates get normal attributes.
  return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}
BOOL IFileOps::Write(HANDLE file, const void* data, DWORD size, DWORD* written, OVERLAPPED* at) {
  return WriteFile(file, data, size, written, at);
}
BOOL IFileOps::Flush(HANDLE file) { return FlushFileBuffers(file); }
BOOL IFileOps::Move(const wchar_t* from, const wchar_t* to, DWORD flags) {
  return MoveFileExW(from, to, flags);
}
BOOL IFileOps::Delete(const wchar_t* path) { return DeleteFileW(path); }
BOOL IFileOps::SetAttributes(const wchar_t* path, DWORD attributes) {
  return SetFileAttributesW(path, attributes);
}
BOOL IFileOps::Close(HANDLE file) { return CloseHandle(file); }

IFileOps& FileOps() { return *g_ops.load(); }
// Only the pointer is stored, not owned, and null falls back to the built-in instance, so FileOps
// never dereferences null.
void SetFileOps(IFileOps* ops) { g_ops.store(ops ? ops : &g_system); }
