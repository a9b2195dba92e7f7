// Built into every GoogleTest program: the program does not end while a thread of it is still
// starting. Wine kills such a process with SIGSEGV at its exit, after every test has passed, and
// GoogleTest itself starts a thread late: the first SCOPED_TRACE or failure on a thread starts a
// watcher thread for it, so a short test that uses one ends the program just after.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <vector>

namespace {

// The threads that have run their start in this program (a thread's TLS callbacks run once its
// start is through) and have not ended since.
SRWLOCK g_startedLock = SRWLOCK_INIT;
DWORD g_started[4096];
size_t g_startedCount = 0;

void NTAPI NoteThread(PVOID, DWORD reason, PVOID) {
  const DWORD self = GetCurrentThreadId();
  AcquireSRWLockExclusive(&g_startedLock);
  if (reason == DLL_THREAD_ATTACH || reason == DLL_PROCESS_ATTACH) {
    if (g_startedCount < sizeof g_started / sizeof g_started[0]) g_started[g_startedCount++] = self;
  } else if (reason == DLL_THREAD_DETACH) {
    for (size_t i = 0; i < g_startedCount; ++i) {
      if (g_started[i] == self) {
        g_started[i] = g_started[--g_startedCount];
        break;
      }
    }
  }
  ReleaseSRWLockExclusive(&g_startedLock);
}

bool HasStarted(DWORD thread) {
  AcquireSRWLockShared(&g_startedLock);
  bool found = false;
  for (size_t i = 0; i < g_startedCount && !found; ++i) found = g_started[i] == thread;
  ReleaseSRWLockShared(&g_startedLock);
  return found;
}

bool HasEnded(DWORD thread) {
  HANDLE handle = OpenThread(SYNCHRONIZE, FALSE, thread);
  if (!handle) return true;
  const bool ended = WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
  CloseHandle(handle);
  return ended;
}

// The other threads of this process that are neither through their start nor ended.
std::vector<DWORD> ThreadsStillStarting() {
  std::vector<DWORD> starting;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return starting;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    const DWORD thread = entry.th32ThreadID;
    if (entry.th32OwnerProcessID != GetCurrentProcessId() || thread == GetCurrentThreadId()) continue;
    if (!HasStarted(thread) && !HasEnded(thread)) starting.push_back(thread);
  }
  CloseHandle(snapshot);
  return starting;
}

class ThreadStartGuard : public ::testing::Environment {
 public:
  void TearDown() override {
    // Bounded so that a thread that never reports its start cannot hold the program forever.
    const ULONGLONG end = GetTickCount64() + 10000;
    std::vector<DWORD> starting;
    while (!(starting = ThreadsStillStarting()).empty() && GetTickCount64() < end) Sleep(1);
    if (!starting.empty())
      fprintf(stderr, "ThreadStartGuard: %u thread(s) never finished starting\n", unsigned(starting.size()));
  }
};

[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new ThreadStartGuard);

}  // namespace

// The linker keeps the callback in the program's TLS directory, which the loader calls for every
// thread's start and end.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK qm_note_thread = NoteThread;
