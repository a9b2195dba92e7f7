// The jump to the last chunk of a long lesson (the LED number's double-click): the Student made
// to stand on index 1,999 and 9,999 from one chunk, against one ordinary step to the next chunk
// (measured in the same run). Prints one line:
//   chunk_jump: jump_2000_ms=... jump_10000_ms=... step_ms=... ratio_2000=... ratio_10000=...
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/Prompt.h"
#include "media/document/SoundDocument.h"
#include "tests/support/BenchClock.h"
#include "tests/support/FakeSoundEngine.h"

namespace {

CSoundDocument* NewTrack(int n) {
  auto* doc = new CSoundDocument(
      GetCurrentThreadId(), L"BenchJump" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(n),
      nullptr);
  doc->SelectNextChunk();
  return doc;
}

void DropNotifications() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

double JumpMs(int target, int n) {
  CSoundDocument* doc = NewTrack(n);
  const double start = Seconds();
  const bool ok = doc->StepToChunk(target) && doc->currentChunk == target;
  const double ms = (Seconds() - start) * 1000.0;
  delete doc;
  DropNotifications();
  return ok ? ms : -1.0;
}

}  // namespace

int main() {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  g_pfnCreateSoundEngine = MakeFakeEngine;
  g_pfnShowPrompt = [](HWND, LPCWSTR, LPCWSTR, UINT) { return IDOK; };

  constexpr int kSteps = 50;
  CSoundDocument* doc = NewTrack(0);
  const double start = Seconds();
  for (int i = 0; i < kSteps; ++i) doc->SelectNextChunk();
  const double stepMs = (Seconds() - start) * 1000.0 / kSteps;
  delete doc;
  DropNotifications();

  const double jump2000 = JumpMs(1999, 1);
  const double jump10000 = JumpMs(9999, 2);
  printf("chunk_jump: jump_2000_ms=%.1f jump_10000_ms=%.1f step_ms=%.2f ratio_2000=%.1f ratio_10000=%.1f\n",
         jump2000, jump10000, stepMs, jump2000 / stepMs, jump10000 / stepMs);
  return jump2000 < 0 || jump10000 < 0 ? 1 : 0;
}
