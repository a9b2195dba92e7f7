// CPU time the engine spends per second of captured and converted audio, and per second of
// playback, against real time measured in the same run. Runs under the harness (PulseAudio null
// devices): capture from "mic", playback on "speakers". Prints one line per measurement:
//   audio_capture: audio_s=... real_s=... engine_cpu_ms=... cpu_ms_per_audio_s=... engine_cpu_ratio=...
//   audio_playback: ...
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/SoundWorksImpl.h"
#include "tests/support/BenchClock.h"

namespace {

// FILETIME counts 100-nanosecond units in two 32-bit halves, so joining them and dividing by 1e4
// gives milliseconds: one second of CPU, 10,000,000 units, comes out as 1000 ms. A null handle or
// a failed query counts as 0 ms.
double ThreadCpuMs(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
  auto ms = [](const FILETIME& t) {
    return (double(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e4;
  };
  return ms(kernel) + ms(user);
}

// Kernel plus user time of every thread of the process, including any threads the engine did not
// make itself, for comparison with the engine's own threads.
double ProcessCpuMs() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    return (double(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e4;
  };
  return ms(kernel) + ms(user);
}

// The id of the first endpoint whose friendly name matches exactly; an empty id when none does,
// which the benches treat as failure.
std::wstring IdNamed(const DeviceList& list, const wchar_t* name) {
  for (const auto& [id, friendly] : list)
    if (friendly == name) return id;
  return L"";
}

// Mono, 44,100 Hz, 16-bit, 100 ms buffers. Both targets are set to this thread directly, so every
// played and captured block is posted to the main thread's queue, which main created beforehand.
CSoundWorksWAS* NewEngine() {
  auto* e = new CSoundWorksWAS(nullptr);
  e->SetSoundFormat(1, 44100, 16, 100);
  e->voiceCallback.target = {GetCurrentThreadId(), nullptr, WM_SOUND_OUT};
  e->captureTarget = {GetCurrentThreadId(), nullptr, WM_SOUND_IN};
  e->StartEngine();
  return e;
}

// GetCurrentThread yields a pseudo-handle; a duplicated real handle is read instead and closed
// again right after.
double MainThreadCpuMs() {
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  double ms = ThreadCpuMs(self);
  CloseHandle(self);
  return ms;
}

// Measures capture: poll thread, convert thread and this thread (which takes the posted blocks)
// against wall time. Returns 1 when the "mic" endpoint is missing, its stream did not open, or no
// audio arrived.
int BenchCapture(double seconds) {
  CSoundWorksWAS* e = NewEngine();
  std::wstring mic = IdNamed(e->GetCaptureDevices(), L"mic");
  if (mic.empty()) return 1;
  e->StartCapture(mic, 0, 1);
  if (e->GetCaptureDeviceCount() != 1) return 1;
  // Wait for the first block: the stream's start-up is not part of the steady cost.
  uint64_t frames = 0;
  MSG msg;
  // Up to 5 s for the first non-null block. Frames counted here are discarded just after, so the
  // measurement starts from a running stream.
  const ULONGLONG firstBy = GetTickCount64() + 5000;
  while (frames == 0 && GetTickCount64() < firstBy) {
    if (PeekMessageW(&msg, nullptr, WM_SOUND_IN, WM_SOUND_IN, PM_REMOVE) && msg.wParam) {
      auto* r = reinterpret_cast<CBufferRecord*>(msg.wParam);
      frames += CaptureBlockHeader(r)->frameCount;
      ReleaseBufferRecord(r);
    } else {
      Sleep(5);
    }
  }
  frames = 0;
  // The baselines are taken after the first block, so the later differences hold only steady-state
  // cost.
  const double cpu0 = ThreadCpuMs(e->pollThread) + ThreadCpuMs(e->convertThread) + MainThreadCpuMs();
  const double proc0 = ProcessCpuMs();
  const double t0 = Seconds();
  while (Seconds() - t0 < seconds) {
    if (PeekMessageW(&msg, nullptr, WM_SOUND_IN, WM_SOUND_IN, PM_REMOVE)) {
      auto* r = reinterpret_cast<CBufferRecord*>(msg.wParam);
      if (r) frames += CaptureBlockHeader(r)->frameCount;
      ReleaseBufferRecord(r);
    } else {
      // Sleeps up to 50 ms, or until a posted message arrives, instead of spinning; the main
      // thread's CPU is part of the figure.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
    }
  }
  const double real = Seconds() - t0;
  const double cpu = ThreadCpuMs(e->pollThread) + ThreadCpuMs(e->convertThread) + MainThreadCpuMs() - cpu0;
  const double proc = ProcessCpuMs() - proc0;
  e->StopCapture(mic, 0);
  delete e;
  // Frames at the fixed 44,100 Hz: 441,000 frames read as 10.00 s of audio. Ratios divide CPU ms
  // by real ms, so 50 ms over 10 s prints 0.00500.
  const double audio = double(frames) / 44100;
  printf(
      "audio_capture: audio_s=%.2f real_s=%.2f engine_cpu_ms=%.1f cpu_ms_per_audio_s=%.2f "
      "engine_cpu_ratio=%.5f "
      "process_cpu_ratio=%.5f audio_to_real=%.3f\n",
      audio, real, cpu, audio > 0 ? cpu / audio : 0, cpu / (real * 1000), proc / (real * 1000), audio / real);
  return audio > 0 ? 0 : 1;
}

// Measures playback on "speakers": the render thread and this thread against wall time, plus the
// share of wall time spent inside PlayBlock and the engine's voice-feeding counters.
int BenchPlayback(double seconds) {
  CSoundWorksWAS* e = NewEngine();
  std::wstring speakers = IdNamed(e->GetRenderDevices(), L"speakers");
  if (speakers.empty() || !e->StartRender(speakers, 0)) return 1;
  // 4410 frames is 100 ms at 44,100 Hz, so each returned block stands for 0.1 s of audio. The tone
  // is 441 Hz at amplitude 8000, 44.1 cycles per block.
  std::vector<int16_t> pcm(4410);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 441 * double(i) / 44100));
  auto block = [&] {
    // Payload bytes are frames times 2 (16-bit mono), 8820, behind the header; PlayBlock takes
    // ownership of each new record.
    CBufferRecord* r = CreateBufferRecord(uint32_t(pcm.size() * 2) + kBufferHeaderBytes);
    r->kind = kBufferKindAudio;
    BufferBlockHeader* h = PlayBlockHeader(r);
    memset(h, 0, sizeof *h);
    h->channels = 1;
    h->sampleRate = 44100;
    h->streamKey = 1;
    h->bitsPerSample = 16;
    h->frameCount = uint32_t(pcm.size());
    memcpy(r->data->data + kBufferHeaderBytes, pcm.data(), pcm.size() * 2);
    return r;
  };
  const double cpu0 = ThreadCpuMs(e->renderThread) + MainThreadCpuMs();
  const double proc0 = ProcessCpuMs();
  const double t0 = Seconds();
  double inPlayBlock = 0;
  int returned = 0;
  auto play = [&] {
    const double s = Seconds();
    e->PlayBlock(block(), 0);
    inPlayBlock += Seconds() - s;
  };
  // Two blocks are queued before the loop, and each WM_SOUND_OUT queues one more, so two stay in
  // flight while the loop keeps up.
  play();
  play();
  MSG msg;
  while (Seconds() - t0 < seconds) {
    if (PeekMessageW(&msg, nullptr, WM_SOUND_OUT, WM_SOUND_OUT, PM_REMOVE)) {
      auto* r = reinterpret_cast<CBufferRecord*>(msg.wParam);
      ReleaseBufferRecord(r);
      ++returned;
      play();
    } else {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
    }
  }
  const double real = Seconds() - t0;
  const double cpu = ThreadCpuMs(e->renderThread) + MainThreadCpuMs() - cpu0;
  const double proc = ProcessCpuMs() - proc0;
  // The counters are read after StopRender but before delete, since they live in the engine.
  e->StopRender(speakers, 0);
  const uint32_t ranEmpty = e->voiceRanEmpty;
  const double emptyS = double(e->voiceEmptyMicros) / 1e6;
  const double behindMs = double(e->renderBehindMicros) / 1e3;
  const double behindAtEndMs = double(e->renderLastBehindMicros) / 1e3;
  uint32_t queued[4];
  for (int i = 0; i < 4; ++i) queued[i] = e->bufferEndsByQueued[i];
  delete e;
  // returned times 0.1 s: 100 returned blocks count as 10 s, whatever the real time was.
  const double audio = returned * 0.1;
  // empty_s: how long the voice stood without a block in real_s; queued_at_end: how many blocks
  // were still queued when one ended (0, 1, 2, 3 or more), over all the blocks that ended;
  // behind_ms: the most the blocks' ends fell behind their lengths (the mixer or server late),
  // behind_at_end_ms: how far the last one stood behind (never made up: silence heard).
  printf(
      "audio_playback: audio_s=%.2f real_s=%.2f engine_cpu_ms=%.1f cpu_ms_per_audio_s=%.2f "
      "engine_cpu_ratio=%.5f "
      "playblock_wall_ratio=%.5f process_cpu_ratio=%.5f audio_to_real=%.3f ran_empty=%u empty_s=%.3f "
      "empty_to_real=%.4f queued_at_end=%u/%u/%u/%u behind_ms=%.1f behind_at_end_ms=%.1f\n",
      audio, real, cpu, audio > 0 ? cpu / audio : 0, cpu / (real * 1000), inPlayBlock / real,
      proc / (real * 1000), audio / real, ranEmpty, emptyS, emptyS / real, queued[0], queued[1], queued[2],
      queued[3], behindMs, behindAtEndMs);
  return returned > 0 ? 0 : 1;
}

}  // namespace

// PeekMessageW makes this thread's message queue before any engine exists; without it, blocks
// posted to the thread id could not be delivered. Each bench's failure sets bit 1 of the exit
// code.
int main() {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  int rc = BenchCapture(10);
  rc |= BenchPlayback(10);
  fflush(stdout);
  return rc;
}
