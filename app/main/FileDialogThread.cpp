#include "app/main/FileDialogThread.h"

#include <objbase.h>
#include <ole2.h>

#include <atomic>

namespace {

struct FileDialogCall {
  PFN_FileDialog show;
  OPENFILENAMEW* dialog;
  DWORD callerThreadId;
  BOOL result;
  DWORD error;
  HANDLE done;  // set by the dialog thread once the dialog has ended
};

// A thread message of the dialog thread: lParam the FileDialogCall to run.
constexpr UINT kShowFileDialog = WM_APP + 1;

struct DialogThread {
  DWORD id = 0;
  HANDLE ready = nullptr;
};

void RunCall(FileDialogCall* call) {
  // One input state with the caller's thread, as the dialog had on it: its end activates its
  // owner as a dialog of the same thread would.
  const BOOL attached = AttachThreadInput(GetCurrentThreadId(), call->callerThreadId, TRUE);
  call->result = call->show(call->dialog);
  call->error = call->result ? 0 : CommDlgExtendedError();
  if (attached) AttachThreadInput(GetCurrentThreadId(), call->callerThreadId, FALSE);
}

DWORD WINAPI FileDialogThreadProc(LPVOID parameter) {
  auto* thread = static_cast<DialogThread*>(parameter);
  // The folder view is an OLE drop target and lists the folder through the shell's objects.
  const HRESULT ole = OleInitialize(nullptr);
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the queue, before anyone posts
  SetEvent(thread->ready);
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd || msg.message != kShowFileDialog) {
      DispatchMessageW(&msg);
      continue;
    }
    auto* call = reinterpret_cast<FileDialogCall*>(msg.lParam);
    RunCall(call);
    SetEvent(call->done);
  }
  if (SUCCEEDED(ole)) OleUninitialize();
  return 0;
}

// The one dialog thread, made at the first dialog and kept for the program's life: under Wine a
// dialog shown on a new thread leaves a file handle and an event behind when that thread ends.
// 0 when it could not be made.
DWORD DialogThreadId() {
  static const DWORD id = [] {
    static DialogThread thread;
    thread.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!thread.ready) return DWORD(0);
    DWORD made = 0;
    HANDLE handle = CreateThread(nullptr, 0, FileDialogThreadProc, &thread, 0, &made);
    if (!handle) return DWORD(0);
    CloseHandle(handle);
    WaitForSingleObject(thread.ready, INFINITE);
    return made;
  }();
  return id;
}

// The thread shows one dialog at a time: a dialog asked for while one is up (from a loop nested
// under it) is shown on the caller's thread.
std::atomic<bool> g_dialogThreadBusy{false};

BOOL ShowHere(PFN_FileDialog show, OPENFILENAMEW* dialog, DWORD* error) {
  const BOOL chosen = show(dialog);
  if (error) *error = chosen ? 0 : CommDlgExtendedError();
  return chosen;
}

}  // namespace

BOOL RunFileDialog(PFN_FileDialog show, OPENFILENAMEW* dialog, DWORD* error) {
  const DWORD threadId = DialogThreadId();
  if (!threadId || g_dialogThreadBusy.exchange(true)) return ShowHere(show, dialog, error);
  FileDialogCall call = {show,  dialog, GetCurrentThreadId(),
                         FALSE, 0,      CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (!call.done || !PostThreadMessageW(threadId, kShowFileDialog, 0, reinterpret_cast<LPARAM>(&call))) {
    if (call.done) CloseHandle(call.done);
    g_dialogThreadBusy = false;
    return ShowHere(show, dialog, error);
  }
  // Messages sent to this thread are answered throughout (the dialog disables its owner with
  // one). The rest is dispatched only while the owner is disabled, as the dialog's modal loop
  // would: what arrives before it is up or after it has let the owner go waits for the caller,
  // who then no longer has a dialog up.
  const HWND owner = dialog->hwndOwner;
  bool quit = false;
  int quitCode = 0;
  for (;;) {
    const bool up = owner && !IsWindowEnabled(owner);
    // Once up, what came before it counts as well.
    const DWORD woke =
        up ? MsgWaitForMultipleObjectsEx(1, &call.done, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE)
           : MsgWaitForMultipleObjects(1, &call.done, FALSE, INFINITE, QS_SENDMESSAGE);
    if (woke != WAIT_OBJECT_0 + 1) break;
    MSG msg;
    if (!up) {
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      continue;
    }
    while (!IsWindowEnabled(owner) && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        quitCode = static_cast<int>(msg.wParam);
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  CloseHandle(call.done);
  g_dialogThreadBusy = false;
  // A dialog of this thread would hand the activation back to its owner as it ends; from another
  // thread that may be lost (nothing active, or the ended dialog's thread's window). Unless the
  // user has gone to another program meanwhile, the owner takes it back.
  if (owner && IsWindow(owner)) {
    DWORD process = 0;
    const HWND foreground = GetForegroundWindow();
    if (foreground) GetWindowThreadProcessId(foreground, &process);
    const bool none = !foreground || foreground == GetDesktopWindow() || foreground == GetShellWindow();
    if (foreground != owner && (none || process == GetCurrentProcessId())) SetForegroundWindow(owner);
  }
  if (quit) PostQuitMessage(quitCode);
  if (error) *error = call.error;
  return call.result;
}
