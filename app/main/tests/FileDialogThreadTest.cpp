// The open and save dialogs on their one thread: every dialog runs on the same thread, never the
// caller's, and showing dialogs again and again leaves no handle behind.
#include <windows.h>
#include <commdlg.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/main/FileDialogThread.h"
#include "tests/support/LiveHandles.h"
#include "tests/support/UiDriver.h"

namespace {

DWORD g_shownOn = 0;

BOOL WINAPI NoteThread(OPENFILENAMEW*) {
  g_shownOn = GetCurrentThreadId();
  return FALSE;
}

TEST(FileDialogThread, EveryDialogRunsOnTheOneDialogThread) {
  std::set<DWORD> threads;
  for (int i = 0; i < 5; ++i) {
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    g_shownOn = 0;
    EXPECT_FALSE(RunFileDialog(NoteThread, &dialog));
    ASSERT_NE(g_shownOn, 0u);
    threads.insert(g_shownOn);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(GetCurrentThreadId()), 0u);
}

// Under Wine a dialog shown on a thread that then ends leaves a file handle and an event behind.
TEST(FileDialogThread, DialogsShownOneAfterAnotherLeaveNoHandleBehind) {
  constexpr int kDialogs = 21;
  // One answerer for all of them: a thread that ends leaves handles of its own.
  std::thread answerer([] {
    for (int i = 0; i < kDialogs; ++i) {
      HWND shown = ui::WaitForFileDialog(GetCurrentProcessId(), 30000);
      if (!shown || !ui::CancelDialog(shown)) return;
    }
  });
  auto showOne = [] {
    wchar_t file[MAX_PATH] = {};
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.lpstrFile = file;
    dialog.nMaxFile = MAX_PATH;
    // As the recorder asks (without an initial folder, Wine's dialog keeps a key of its own open
    // each time, on whatever thread).
    dialog.Flags = OFN_EXPLORER;
    dialog.FlagsEx = OFN_EX_NOPLACESBAR;
    dialog.lpstrInitialDir = L"C:\\windows";
    dialog.lpstrFilter = L"All files\0*.*\0";
    return RunFileDialog(GetOpenFileNameW, &dialog);
  };
  // The first one makes the dialog thread and loads what every dialog uses.
  EXPECT_FALSE(showOne());
  const LiveHandleSet before = SnapshotLiveHandles();
  for (int i = 1; i < kDialogs; ++i) EXPECT_FALSE(showOne());
  answerer.join();
  const LiveHandleSet after = WaitForLiveHandlesBack(before);
  EXPECT_LE(after.size(), before.size()) << DescribeNewHandles(before, after);
}

}  // namespace
