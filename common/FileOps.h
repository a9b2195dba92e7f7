// The calls that change what is on the disk, as a save makes them (its files, the package, the
// notes of partial files): one seam, so that a test can fail any one of them, or stop at it as a
// killed process would.
#pragma once

#include <windows.h>

class IFileOps {
 public:
  virtual ~IFileOps() = default;
  virtual HANDLE Create(const wchar_t* path, DWORD access, DWORD share, DWORD disposition);
  // At `at`'s offset when given, else at the file pointer.
  virtual BOOL Write(HANDLE file, const void* data, DWORD size, DWORD* written, OVERLAPPED* at = nullptr);
  virtual BOOL Flush(HANDLE file);
  virtual BOOL Move(const wchar_t* from, const wchar_t* to, DWORD flags);
  virtual BOOL Delete(const wchar_t* path);
  virtual BOOL SetAttributes(const wchar_t* path, DWORD attributes);
  // The handle is closed whatever the result: FALSE tells that what it held may not be written.
  virtual BOOL Close(HANDLE file);
};

// The operations in use: the system's unless a test put its own in place (null puts them back).
IFileOps& FileOps();
void SetFileOps(IFileOps* ops);
