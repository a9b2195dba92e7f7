// Started by run.sh: starts the recorder beside it with the exact command line in QM_RUN_ARGUMENTS
// (what follows the program's quoted path), which `wine program args` cannot give: it quotes an
// argument only when it holds a space, and the recorder takes its file from between quotes.
// The recorder runs in a job that ends with this starter; its exit code is returned.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::wstring exe(self, length);
  exe = exe.substr(0, exe.rfind(L'\\') + 1) + L"Quillmeridian.exe";

  std::wstring arguments;
  if (const DWORD n = GetEnvironmentVariableW(L"QM_RUN_ARGUMENTS", nullptr, 0)) {
    arguments.resize(n);
    arguments.resize(GetEnvironmentVariableW(L"QM_RUN_ARGUMENTS", arguments.data(), n));
  }
  std::wstring commandLine = L"\"" + exe + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;

  // Killing the starter (Ctrl-C in run.sh) closes the job, which ends the recorder with it.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi)) {
    fprintf(stderr, "run_starter: cannot start %ls (error %lu)\n", exe.c_str(), GetLastError());
    return 2;
  }
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return int(code);
}
