// The guard built into every test program (tests/support/ThreadStartGuard.cpp): a program ends
// only once every thread it started is through its start, since Wine kills a program that ends
// while one is starting.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tests/support/TestFiles.h"

namespace {

// In the child run: the thread whose start is held up, and the file that its start writes.
volatile DWORD g_lateThread = 0;
wchar_t g_marker[MAX_PATH];

void NTAPI MarkLateStart(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH || g_lateThread == 0 || GetCurrentThreadId() != g_lateThread) return;
  HANDLE file =
      CreateFileW(g_marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

DWORD WINAPI Nothing(LPVOID) { return 0; }

DWORD WINAPI ResumeLater(LPVOID thread) {
  Sleep(300);  // a start held up, as on a busy machine
  ResumeThread(thread);
  return 0;
}

// Run by the test below in a program of its own, which ends right after it.
TEST(ThreadStartGuardChild, EndsWhileAThreadIsStillStarting) {
  if (!GetEnvironmentVariableW(L"QM_GUARD_MARKER", g_marker, MAX_PATH))
    GTEST_SKIP() << "run by the test below";
  DWORD id = 0;
  HANDLE late = CreateThread(nullptr, 0, Nothing, nullptr, CREATE_SUSPENDED, &id);
  ASSERT_NE(late, nullptr);
  g_lateThread = id;
  HANDLE resumer = CreateThread(nullptr, 0, ResumeLater, late, 0, nullptr);
  ASSERT_NE(resumer, nullptr);
  CloseHandle(resumer);
}

TEST(ThreadStartGuard, AProgramEndsOnlyOnceEveryThreadItStartedIsThroughItsStart) {
  const std::wstring folder = MakeTempFolder(L"threadguard");
  ASSERT_FALSE(folder.empty());
  const std::wstring marker = folder + L"\\started";
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=ThreadStartGuardChild.*";
  SetEnvironmentVariableW(L"QM_GUARD_MARKER", marker.c_str());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  const BOOL started = CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableW(L"QM_GUARD_MARKER", nullptr);
  ASSERT_TRUE(started);
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(code, 0u);
  EXPECT_NE(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES)
      << "the program ended before its thread was through its start";
  RemoveTree(folder);
}

}  // namespace

// Called before the guard's own callback (".CRT$XLF"): the mark is on disk before the guard
// counts the thread as started.
extern "C" __attribute__((section(".CRT$XLE"), used)) const PIMAGE_TLS_CALLBACK qm_mark_late_start =
    MarkLateStart;
