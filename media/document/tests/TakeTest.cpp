// Takes kept whole: the engine's last blocks reach the track on the worker after the streams were
// stopped, so selection, a new take and a save wait for the take's end; blocks of an older take
// never land in a newer one; chunk files go with their chunks; a take that cannot grow stops and
// keeps what it has.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/Locks.h"
#include "media/document/tests/DocumentTestSupport.h"
#include "tests/support/ScriptedPrompts.h"

namespace {

constexpr UINT WM_TEST_SYNC = WM_USER + 0x3F1;
constexpr UINT WM_TEST_RUN = WM_USER + 0x3F2;
constexpr UINT WM_TEST_STALL = WM_USER + 0x3F3;
constexpr uint32_t kBlockFrames = 4410;

// A worker thread as the application data object runs one: captured blocks and end markers go to
// the track.
class Worker {
 public:
  Worker() {
    ready_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    resume_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, Proc, this, 0, &id);
    WaitForSingleObject(ready_, INFINITE);
  }
  ~Worker() {
    Sync();
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(ready_);
    CloseHandle(resume_);
  }
  // The worker falls behind: what is posted to it from now on waits until Resume.
  void Stall() { PostThreadMessageW(id, WM_TEST_STALL, 0, 0); }
  void Resume() { SetEvent(resume_); }
  // Returns once everything posted before has been handled.
  void Sync() {
    PostThreadMessageW(id, WM_TEST_SYNC, 0, 0);
    WaitForSingleObject(ready_, 10000);
  }
  // Runs f on the worker, as a pipe event runs there, and returns once it has.
  void Run(std::function<void()> f) {
    PostThreadMessageW(id, WM_TEST_RUN, 0, reinterpret_cast<LPARAM>(&f));
    WaitForSingleObject(ready_, 10000);
  }

  DWORD id = 0;
  std::atomic<CSoundDocument*> doc{nullptr};

 private:
  static DWORD WINAPI Proc(LPVOID p) {
    auto* self = static_cast<Worker*>(p);
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetEvent(self->ready_);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_SOUND_IN) {
        auto* record = reinterpret_cast<CBufferRecord*>(msg.wParam);
        CSoundDocument* doc = self->doc;
        if (!doc)
          ReleaseBufferRecord(record);
        else if (record)
          doc->OnSoundIn(record);
        else
          doc->OnCaptureEnd(uint32_t(msg.lParam));
      } else if (msg.message == WM_TEST_SYNC) {
        SetEvent(self->ready_);
      } else if (msg.message == WM_TEST_STALL) {
        WaitForSingleObject(self->resume_, 30000);
      } else if (msg.message == WM_TEST_RUN) {
        (*reinterpret_cast<std::function<void()>*>(msg.lParam))();
        SetEvent(self->ready_);
      }
    }
    return 0;
  }
  HANDLE thread_ = nullptr;
  HANDLE ready_ = nullptr;
  HANDLE resume_ = nullptr;
};

CBufferRecord* Block(float value, uint32_t frames = kBlockFrames) {
  return MakeFloatBlock(0, std::vector<float>(frames, value));
}

uint64_t FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return ~0ull;
  return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int CountFiles(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++n;
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return n;
}

template <class F>
bool WaitUntil(F condition, DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  while (!condition()) {
    if (GetTickCount64() > end) return false;
    Sleep(5);
  }
  return true;
}

class TakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    liveRecords = GetLiveBufferRecordCount();
    g_pfnCreateSoundEngine = MakeFakeEngine;
    doc = new CSoundDocument(worker.id, UniqueTrackName(L"Take"), nullptr);
    engine = FakeEngine::last;
    engine->captureThread = worker.id;
    engine->tailDelayMs = 200;
    doc->notifyTarget = NotifyTarget{GetCurrentThreadId(), nullptr, WM_SOUND_NOTIFY};
    doc->inputDeviceId = L"in";
    doc->outputDeviceId = L"out";
    doc->captureMask = 1;
    worker.doc = doc;
  }
  void TearDown() override {
    doc->WaitForTakeComplete(5000);
    worker.Sync();
    worker.doc = nullptr;
    const std::wstring folder = doc->tempFolder;
    delete doc;  // its engine ends the fake's tail threads
    worker.Sync();
    RemoveDirectoryW(folder.c_str());
    Codes();
    g_pfnCreateSoundEngine = nullptr;
    EXPECT_EQ(GetLiveBufferRecordCount(), liveRecords) << "buffer records leaked";
  }
  std::vector<int> Codes() {
    std::vector<int> codes;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_SOUND_NOTIFY, WM_SOUND_NOTIFY, PM_REMOVE))
      codes.push_back(int(msg.wParam));
    return codes;
  }
  // One take: `now` blocks delivered while it records, `tail` still inside the engine at the stop.
  void RecordTake(int now, int tail, float value) {
    doc->ToggleRecording();
    ASSERT_TRUE(doc->recording.load());
    for (int i = 0; i < now; ++i) engine->Capture(Block(value));
    for (int i = 0; i < tail; ++i) engine->Hold(Block(value));
    doc->ToggleRecording();
    ASSERT_FALSE(doc->recording.load());
  }

  // The track's reports go up as the dialog puts them up: through the prompt seam, afterwards.
  void ShowReports() {
    for (const TrackReport& r : doc->TakeReports())
      ShowPrompt(nullptr, r.text.c_str(), r.caption.c_str(), r.style);
  }
  ScriptedPrompts prompts;  // the track's reports, answered and kept
  Worker worker;
  CSoundDocument* doc = nullptr;
  FakeEngine* engine = nullptr;
  LONG liveRecords = 0;
};

// The stop returns while the tail is still in the engine: the track drains, says when the take is
// whole, and a chunk change right after the stop waits for it.
TEST_F(TakeTest, StopThenSelectKeepsEveryFrame) {
  RecordTake(10, 2, 0.25f);
  EXPECT_TRUE(doc->IsDraining());
  doc->SelectNextChunk();
  EXPECT_FALSE(doc->IsDraining());
  ASSERT_EQ(doc->GetChunkCount(), 2);
  CChunkInfo* first = doc->GetChunk(0);
  EXPECT_EQ(first->frames, 12 * kBlockFrames);
  EXPECT_EQ(first->buffer, nullptr) << "saved to its file and freed";
  EXPECT_EQ(FileSize(std::wstring(doc->tempFolder) + first->fileName), 12ull * kBlockFrames * 2);
  EXPECT_EQ(doc->GetDroppedBlockCount(), 0u);
  const std::vector<int> codes = Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), int(NOTIFY_TAKE_COMPLETE)), 1);

  // The same, waited for by the caller as the dialog does.
  doc->ToggleRecording();
  engine->Capture(Block(0.25f));
  engine->Hold(Block(0.25f));
  doc->ToggleRecording();
  EXPECT_TRUE(doc->IsDraining());
  EXPECT_TRUE(doc->WaitForTakeComplete(5000));
  EXPECT_FALSE(doc->IsDraining());
  EXPECT_EQ(doc->GetCurrentChunk()->frames, 2 * kBlockFrames);
  EXPECT_TRUE(WaitForCode(doc, NOTIFY_TAKE_COMPLETE, 2000));
}

// The microphone and the PC's own sound: their last blocks come after the streams' count has
// dropped to 0, and are still mixed by stream, so each moment of the take's end is there once.
TEST_F(TakeTest, TailsOfTwoStreamsAreMixedNotAppended) {
  engine->countOpenStreams = true;
  doc->captureMask = 3;
  doc->ToggleRecording();
  ASSERT_EQ(engine->GetCaptureDeviceCount(), 2u);
  // The two streams cancel out: a frame that holds only one of them is not silent.
  auto block = [](uint32_t key, uint32_t frames) {
    return MakeFloatBlock(key, std::vector<float>(frames, key ? -0.25f : 0.25f));
  };
  engine->Capture(block(0, kBlockFrames));
  engine->Capture(block(1, kBlockFrames));
  // Inside the engine at the stop, in the order it delivers them: per stream its last full block,
  // the partial block and the resampler's rest.
  for (uint32_t key : {0u, 1u})
    for (uint32_t frames : {kBlockFrames, 1000u, 100u}) engine->Hold(block(key, frames));
  doc->ToggleRecording();
  EXPECT_EQ(engine->GetCaptureDeviceCount(), 0u);
  ASSERT_TRUE(doc->WaitForTakeComplete(5000));
  worker.Sync();
  const std::vector<int16_t> samples = ChunkSamples(doc->GetCurrentChunk());
  ASSERT_EQ(samples.size(), 2 * kBlockFrames + 1100) << "the tail appended stream after stream";
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], 0) << "frame " << i << " lacks a stream";
  EXPECT_EQ(doc->GetDroppedBlockCount(), 0u);
}

// Playback started right after the stop, before the take's last blocks came in: it waits for
// them, so they land in the chunk before it plays and never move its position.
TEST_F(TakeTest, PlaybackRightAfterTheStopPlaysTheWholeTakeFromItsStart) {
  doc->ToggleRecording();
  engine->Capture(Block(0.25f));
  engine->Capture(Block(0.25f));
  engine->Hold(Block(0.25f));
  engine->Hold(Block(0.25f));
  doc->StartPlayback();  // stops the recording itself
  EXPECT_FALSE(doc->IsDraining());
  ASSERT_TRUE(doc->playing.load());
  worker.Sync();
  EXPECT_EQ(doc->GetCurrentChunk()->frames, 4 * kBlockFrames);
  EXPECT_EQ(doc->playPosition.load(), 0u) << "the tail moved the playback's position";
  EXPECT_EQ(doc->GetDroppedBlockCount(), 0u);
  doc->StopTransport();
}

// Pipe audio selects another chunk on the worker while the take drains: the worker cannot wait
// for the tail it delivers itself, so the tail goes to the take's chunk, which is in its file.
TEST_F(TakeTest, ChunkSelectedOnTheWorkerKeepsTheDrainingTakesTail) {
  RecordTake(2, 2, 0.25f);
  ASSERT_TRUE(doc->IsDraining());
  worker.Run([this] {
    std::lock_guard<RecursiveMutex> lock(doc->PacketLock());
    doc->SelectChunk(doc->NewChunk());
  });
  ASSERT_TRUE(doc->WaitForTakeComplete(5000));
  worker.Sync();
  CChunkInfo* first = doc->GetChunk(0);
  EXPECT_EQ(doc->currentChunk.load(), 1);
  EXPECT_EQ(first->frames, 4 * kBlockFrames);
  EXPECT_EQ(FileSize(std::wstring(doc->tempFolder) + first->fileName), 4ull * kBlockFrames * 2);
  EXPECT_EQ(doc->GetCurrentChunk()->frames, 0u) << "the tail went to the chunk selected meanwhile";
  EXPECT_EQ(doc->GetDroppedBlockCount(), 0u);
  doc->SelectChunk(0);
  EXPECT_EQ(doc->GetCurrentChunk()->used, 4 * kBlockFrames * 2);
}

// A pause ends the streams once and the resume starts them again: the take is one, and the stop
// waits only for the end of the streams that ran last.
TEST_F(TakeTest, PausedTakeEndsWithItsLastStreams) {
  doc->ToggleRecording();
  engine->Capture(Block(0.25f));
  engine->Hold(Block(0.25f));
  doc->TogglePause();
  doc->TogglePause();
  engine->Capture(Block(0.25f));
  engine->Hold(Block(0.25f));
  doc->ToggleRecording();
  EXPECT_TRUE(doc->WaitForTakeComplete(5000));
  worker.Sync();
  EXPECT_EQ(doc->GetCurrentChunk()->frames, 4 * kBlockFrames);
  EXPECT_EQ(doc->GetDroppedBlockCount(), 0u);
}

struct OverwriteCase {
  const char* name;
  DWORD tailDelayMs;  // how late the first take's tail comes
  uint32_t dropped;   // its blocks that come too late for any take
};

class OverwriteTest : public TakeTest, public ::testing::WithParamInterface<OverwriteCase> {};

// Stop, then record again over the same chunk: nothing of the first take is left in it, whether
// its tail came in time (the new take waits for it) or only after the new take had started.
TEST_P(OverwriteTest, NewTakeHoldsNoStaleFrame) {
  engine->tailDelayMs = GetParam().tailDelayMs;
  doc->overwriteOnRecord = 1;
  RecordTake(3, 2, 0.1f);
  engine->tailDelayMs = 100;
  RecordTake(2, 1, 0.5f);
  ASSERT_TRUE(doc->WaitForTakeComplete(5000));
  ASSERT_TRUE(WaitUntil([&] { return doc->GetDroppedBlockCount() >= GetParam().dropped; }, 5000));
  worker.Sync();
  EXPECT_EQ(doc->GetDroppedBlockCount(), GetParam().dropped);
  EXPECT_EQ(doc->GetCurrentChunk()->frames, 3 * kBlockFrames);
}

INSTANTIATE_TEST_SUITE_P(Takes, OverwriteTest,
                         ::testing::Values(OverwriteCase{"TailInTime", 200, 0},
                                           OverwriteCase{"TailTooLate", CSoundDocument::kTakeDrainMs + 1000,
                                                         2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A save right after the stop writes the whole take, its tail included.
TEST_F(TakeTest, SaveRightAfterStopHoldsTheWholeTake) {
  RecordTake(5, 2, 0.25f);
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring path =
      std::wstring(folder) + L"take_save_" + std::to_wstring(GetCurrentProcessId()) + L".wav";
  ASSERT_TRUE(doc->SaveSoundFile(path));
  EXPECT_EQ(FileSize(path), 44ull + 7ull * kBlockFrames * 2);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  uint8_t header[44] = {};
  DWORD got = 0;
  ReadFile(file, header, 44, &got, nullptr);
  CloseHandle(file);
  uint32_t dataSize = 0;
  memcpy(&dataSize, header + 40, 4);
  EXPECT_EQ(dataSize, 7u * kBlockFrames * 2);
  EXPECT_EQ(doc->modified, 0);
  DeleteFileW(path.c_str());
}

// A day of lessons: hundreds of takes, each lesson's chunks freed at its end. The folder keeps
// only the files of the chunks that live.
TEST_F(TakeTest, HundredsOfTakesLeaveOnlyTheLiveChunksFiles) {
  engine->tailDelayMs = 0;
  const std::wstring folder = doc->tempFolder;
  for (int take = 0; take < 500; ++take) {
    RecordTake(1, 0, 0.25f);
    doc->SelectNextChunk();
    if (take % 50 == 49) doc->FreeAllChunks();  // the next lesson starts empty
  }
  doc->SelectNextChunk();
  EXPECT_EQ(CountFiles(folder), doc->GetChunkCount());
  doc->FreeAllChunks();
  EXPECT_EQ(CountFiles(folder), 0);
}

// Past 2 GB of captured blocks the chunk cannot grow any more: the recording stops with its
// notifications and a message, and keeps everything it had.
TEST_F(TakeTest, TakeThatCannotGrowStopsAndKeepsWhatItHas) {
  constexpr uint32_t kBig = 441000;  // ten seconds a block
  doc->ToggleRecording();
  Codes();
  int blocks = 0;
  for (; blocks < 1400 && doc->recording.load(); ++blocks) {
    CBufferRecord* r = Block(0.25f, kBig);
    CaptureBlockHeader(r)->streamValue = engine->streamValues[0];
    doc->OnSoundIn(r);
  }
  ASSERT_FALSE(doc->recording.load()) << "still recording after " << blocks << " blocks";
  EXPECT_GT(uint64_t(blocks) * kBig * 4, 2ull << 30) << "past 2 GB of blocks";
  const uint32_t kept = uint32_t(CSoundDocument::kMaxChunkBytes / 2 / kBig) * kBig;
  CChunkInfo* chunk = doc->GetCurrentChunk();
  EXPECT_EQ(chunk->frames, kept);
  EXPECT_EQ(chunk->used, kept * 2);
  const int16_t* s = reinterpret_cast<const int16_t*>(chunk->buffer);
  EXPECT_NE(s[kept - 1], 0) << "the last frame kept is sound";
  ShowReports();
  const auto reports = prompts.Asked();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].text.find(L"recording was stopped"), std::wstring::npos);
  const std::vector<int> codes = Codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[0], int(NOTIFY_TRANSPORT_CHANGED));
  EXPECT_EQ(codes[1], int(NOTIFY_CHUNK_IDLE));
  EXPECT_TRUE(doc->WaitForTakeComplete(5000));
  EXPECT_GE(doc->GetDroppedBlockCount(), 1u);
  EXPECT_EQ(CSoundDocument::GetGrowthCopiedBytes(), 0u) << "a growing take is never copied";
}

// A worker more than a chunk change's wait behind: the save that does not wait longer writes the
// take as it stands, and the end that comes later still reaches the chunk and marks the track
// changed again, so the exit asks (or saves) once more.
TEST_F(TakeTest, TakeEndAfterAClosingSaveMarksTheTrackChanged) {
  doc->ToggleRecording();
  engine->Capture(Block(0.25f));
  engine->Hold(Block(0.25f));
  engine->Hold(Block(0.25f));
  worker.Sync();
  worker.Stall();
  doc->ToggleRecording();
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring path =
      std::wstring(folder) + L"take_late_save_" + std::to_wstring(GetCurrentProcessId()) + L".wav";
  ASSERT_TRUE(doc->SaveSoundFile(path));
  EXPECT_EQ(doc->modified, 0);
  EXPECT_EQ(FileSize(path), 44ull + kBlockFrames * 2) << "the save wrote the take as it stood";
  worker.Resume();
  worker.Sync();
  EXPECT_EQ(doc->GetCurrentChunk()->frames, 3 * kBlockFrames);
  EXPECT_EQ(doc->modified, 1);
  EXPECT_EQ(doc->GetDroppedBlockCount(), 0u);
  DeleteFileW(path.c_str());
}

// What cannot reach its chunk (the chunk's file held by another program when the late end comes)
// is told, not only logged.
TEST_F(TakeTest, LateTakeEndThatCannotBeKeptIsTold) {
  doc->ToggleRecording();
  engine->Capture(Block(0.25f));
  engine->Hold(Block(0.25f));
  worker.Sync();
  worker.Stall();
  doc->ToggleRecording();
  doc->SelectNextChunk();  // gives up waiting: the first chunk goes to its file
  const CChunkInfo* first = doc->GetChunk(0);
  ASSERT_EQ(first->buffer, nullptr);
  HANDLE held = CreateFileW((std::wstring(doc->tempFolder) + first->fileName).c_str(), GENERIC_READ, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  worker.Resume();
  worker.Sync();
  ASSERT_TRUE(WaitUntil([&] { return doc->GetDroppedBlockCount() == 1; }, 5000));
  CloseHandle(held);
  EXPECT_EQ(first->frames, kBlockFrames) << "a chunk claims only what its file holds";
  EXPECT_EQ(FileSize(std::wstring(doc->tempFolder) + first->fileName), kBlockFrames * 2ull);
  ShowReports();
  const auto asked = prompts.Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].text.find(L"could not be kept"), std::wstring::npos);
}

// Waits for the take while holding the track's packet lock, on a thread of its own.
struct LockedWait {
  CSoundDocument* doc;
  std::atomic<bool> locked{false};
  static DWORD WINAPI Proc(LPVOID p) {
    auto* self = static_cast<LockedWait*>(p);
    std::lock_guard<RecursiveMutex> lock(self->doc->PacketLock());
    self->locked = true;
    self->doc->WaitForTakeComplete(INFINITE);
    return 0;
  }
};

// A caller that holds the packet lock never waits for a take's end: the worker that delivers it
// needs that lock, so the wait could only run out (or never end) with the window frozen.
TEST_F(TakeTest, NoWaitForTheTakeUnderThePacketLock) {
  engine->tailDelayMs = 0;
  doc->ToggleRecording();
  engine->Capture(Block(0.25f));
  engine->Hold(Block(0.25f));
  worker.Sync();
  worker.Stall();
  doc->ToggleRecording();
  ASSERT_TRUE(doc->IsDraining());
  LockedWait call{doc};
  HANDLE thread = CreateThread(nullptr, 0, LockedWait::Proc, &call, 0, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return call.locked.load(); }, 10000));
  worker.Resume();  // the take's end now needs the lock the thread holds
  // Without the rule the thread and the worker wait for each other for ever.
  const DWORD waited = WaitForSingleObject(thread, 20000);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the wait under the lock did not return";
  if (waited != WAIT_OBJECT_0) TerminateThread(thread, 0);
  CloseHandle(thread);
  ASSERT_TRUE(doc->WaitForTakeComplete(5000));
  worker.Sync();
  EXPECT_EQ(doc->GetCurrentChunk()->frames, 2 * kBlockFrames);
}

// ---- The take as a model sees it ----
//
// Two streams, the microphone (A) and the PC's sound (B), whose samples say which frame of which
// stream they are: A's frame i adds 8 * (i % 900 + 1), B's frame j adds one of -3..-1, 1..3, so a
// mixed sample tells both apart (B's silence adds 0). Blocks arrive in order, in bursts, late
// (the worker stalled), with gaps and with a stream lost, and the presses that touch a take come
// between them. After each row every chunk holds exactly what the model says was recorded: each
// frame once, at its time in its take, in the chunk its take belongs to.

constexpr uint32_t kModelFrames = 441;

int ValueA(int i) { return 8 * (i % 900 + 1); }
int ValueB(int j) {
  const int m = j % 6;
  return m < 3 ? m - 3 : m - 2;
}

enum class Op {
  Rec,       // record (start)
  Stop,      // record (stop)
  A,         // n blocks of the microphone, delivered now
  B,         // n blocks of the PC's sound
  BSilent,   // n blocks of silence from the PC's sound (the engine's fill for an idle stream)
  HoldA,     // n blocks of the microphone still inside the engine: they come at the streams' end
  HoldB,     //
  LoseB,     // the PC's sound is lost: its stream closes, the microphone goes on
  Pause,     // pause or resume
  Next,      // next chunk
  Prev,      // previous chunk
  Select,    // chunk n
  Split,     // Ctrl+click at frame n of the current chunk
  Play,      // play, then stop
  Save,      // save the track; the file must hold every chunk as the model has it now
  Stall,     // the worker falls behind: what comes next waits (for longer than a chunk change does)
  Unstall,   //
  Overwrite  // overwrite on record from now on
};
struct Step {
  Op op;
  int n = 0;
};
struct ModelRow {
  const char* name;
  std::vector<Step> steps;
};

struct ModelFrame {
  int a = -1, b = -1;  // the frame of each stream, -1 none; b -2 silence
};

class TakeModel {
 public:
  std::vector<std::vector<ModelFrame>> chunks;
  int current = -1;

  void Rec() {
    if (current < 0) current = NewChunk();
    if (overwrite) chunks[size_t(current)].clear();
    takeChunk = current;
    recording = true;
    paused = false;
    a.clear();
    b.clear();
  }
  void Stop() {
    if (!recording) return;
    EndSession();
    recording = paused = false;
  }
  void Pause() {
    if (!recording) return;
    if (!paused) EndSession();
    paused = !paused;
  }
  void Deliver(Op op, int n) {
    for (int k = 0; k < n * int(kModelFrames); ++k) {
      if (op == Op::A || op == Op::HoldA) a.push_back(nextA++);
      if (op == Op::B || op == Op::HoldB) b.push_back(nextB++);
      if (op == Op::BSilent) b.push_back(-2);
    }
  }
  void Next() {
    Stop();
    if (current < 0) current = NewChunk();
    if (current + 1 >= int(chunks.size())) NewChunk();
    ++current;
  }
  void Prev() {
    Stop();
    if (current >= 1) --current;
  }
  void Select(int index) {
    Stop();
    if (index < int(chunks.size())) current = index;
  }
  void Split(int frame) {
    Stop();
    auto& chunk = chunks[size_t(current)];
    std::vector<ModelFrame> tail(chunk.begin() + frame, chunk.end());
    chunk.resize(size_t(frame));
    chunks.insert(chunks.begin() + current + 1, tail);
  }
  bool overwrite = false;

 private:
  int NewChunk() {
    chunks.emplace_back();
    return int(chunks.size()) - 1;
  }
  // A session's frames join its take's chunk at their times: as long as its longest stream.
  void EndSession() {
    const size_t n = std::max(a.size(), b.size());
    for (size_t t = 0; t < n; ++t)
      chunks[size_t(takeChunk)].push_back(ModelFrame{t < a.size() ? a[t] : -1, t < b.size() ? b[t] : -1});
    a.clear();
    b.clear();
  }
  bool recording = false, paused = false;
  int takeChunk = -1;
  std::vector<int> a, b;
  int nextA = 0, nextB = 0;
};

std::vector<int16_t> ModelSamples(const std::vector<ModelFrame>& frames) {
  std::vector<int16_t> out;
  // The gain stays at its cap (4x): no mixed sample is loud enough to lower it.
  for (const ModelFrame& f : frames)
    out.push_back(int16_t(4 * ((f.a >= 0 ? ValueA(f.a) : 0) + (f.b >= 0 ? ValueB(f.b) : 0))));
  return out;
}

std::string Describe(int16_t sample) {
  const int v = sample / 4;
  const int a = int(std::lround(v / 8.0));
  char text[64];
  snprintf(text, sizeof text, "A%%900=%d B=%d", a - 1, v - 8 * a);
  return text;
}

std::vector<int16_t> ReadPcm(const std::wstring& path, uint64_t offset) {
  std::vector<int16_t> out;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return out;
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  if (uint64_t(size.QuadPart) > offset) {
    out.resize(size_t((uint64_t(size.QuadPart) - offset) / 2));
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    DWORD got = 0;
    ReadFile(file, out.data(), DWORD(out.size() * 2), &got, nullptr);
    out.resize(got / 2);
  }
  CloseHandle(file);
  return out;
}

class TakeModelTest : public TakeTest, public ::testing::WithParamInterface<ModelRow> {
 protected:
  void SetUp() override {
    TakeTest::SetUp();
    engine->countOpenStreams = true;
    engine->endAtLastStop = true;
    doc->captureMask = 3;
    // One quiet block sets the process-wide gain to its cap, where the model's blocks keep it.
    doc->ToggleRecording();
    doc->AppendWithGain(MakePcmBlock({1}));
    doc->ToggleRecording();
    ASSERT_TRUE(doc->WaitForTakeComplete(5000));
    ASSERT_EQ(CSoundDocument::GetRecordingGain(), CSoundDocument::kMaxGain);
    doc->FreeAllChunks();
    Codes();
  }

  CBufferRecord* StreamBlock(uint32_t key, int first, bool silent) {
    std::vector<float> samples(kModelFrames);
    for (uint32_t k = 0; k < kModelFrames; ++k)
      samples[k] = silent ? 0.0f : float(key ? ValueB(first + int(k)) : ValueA(first + int(k))) / 32768.0f;
    return MakeFloatBlock(key, samples);
  }

  void Run(const Step& step) {
    // A press comes after the worker has handled the blocks delivered before it, unless the
    // row stalls the worker: then they arrive late, behind the press.
    const bool press = step.op != Op::A && step.op != Op::B && step.op != Op::BSilent &&
                       step.op != Op::HoldA && step.op != Op::HoldB && step.op != Op::Stall &&
                       step.op != Op::Unstall;
    if (press && !stalled) worker.Sync();
    switch (step.op) {
      case Op::Rec:
        doc->ToggleRecording();
        ASSERT_TRUE(doc->recording.load());
        break;
      case Op::Stop:
        if (doc->recording) doc->ToggleRecording();
        break;
      case Op::A:
      case Op::B:
      case Op::BSilent:
      case Op::HoldA:
      case Op::HoldB:
        for (int i = 0; i < step.n; ++i) {
          const bool fromB = step.op == Op::B || step.op == Op::HoldB || step.op == Op::BSilent;
          int& next = fromB ? sentB : sentA;
          CBufferRecord* block = StreamBlock(fromB ? 1 : 0, next, step.op == Op::BSilent);
          if (step.op != Op::BSilent) next += int(kModelFrames);
          if (step.op == Op::HoldA || step.op == Op::HoldB)
            engine->Hold(block);
          else
            engine->Capture(block);
        }
        break;
      case Op::LoseB: {
        std::lock_guard<Mutex> lock(engine->mutex);
        --engine->openStreams;
        break;
      }
      case Op::Pause:
        doc->TogglePause();
        break;
      case Op::Next:
        doc->SelectNextChunk();
        break;
      case Op::Prev:
        doc->SelectPrevChunk();
        break;
      case Op::Select:
        doc->SelectChunk(step.n);
        break;
      case Op::Split:
        if (!stalled) worker.Sync();  // the blocks delivered so far are in the chunk, as the user sees them
        doc->cursorFrame = uint32_t(step.n);
        ASSERT_TRUE(doc->InsertBookmark());
        break;
      case Op::Play:
        doc->StartPlayback();
        doc->StopTransport();
        break;
      case Op::Save:
        SaveAndCompare();
        break;
      case Op::Stall:
        worker.Sync();  // what came before is handled; what comes next waits
        worker.Stall();
        stalled = true;
        break;
      case Op::Unstall:
        worker.Resume();
        stalled = false;
        break;
      case Op::Overwrite:
        doc->overwriteOnRecord = 1;
        break;
    }
  }
  void Model(const Step& step) {
    switch (step.op) {
      case Op::Rec:
        model.Rec();
        break;
      case Op::Stop:
        model.Stop();
        break;
      case Op::A:
      case Op::B:
      case Op::BSilent:
      case Op::HoldA:
      case Op::HoldB:
        model.Deliver(step.op, step.n);
        break;
      case Op::Pause:
        model.Pause();
        break;
      case Op::Next:
        model.Next();
        break;
      case Op::Prev:
        model.Prev();
        break;
      case Op::Select:
        model.Select(step.n);
        break;
      case Op::Split:
        model.Split(step.n);
        break;
      case Op::Play:
        model.Stop();
        break;
      case Op::Save:
        model.Stop();
        break;
      case Op::Overwrite:
        model.overwrite = true;
        break;
      default:
        break;
    }
  }

  void SaveAndCompare() {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path =
        std::wstring(folder) + L"take_model_" + std::to_wstring(GetCurrentProcessId()) + L".wav";
    ASSERT_TRUE(doc->SaveSoundFile(path));
    std::vector<int16_t> want;
    model.Stop();  // the model's save ends the take as the track's does
    for (const auto& chunk : model.chunks) {
      const auto samples = ModelSamples(chunk);
      want.insert(want.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(ReadPcm(path, 44), want) << "the saved file";
    DeleteFileW(path.c_str());
  }

  std::vector<int16_t> ChunkPcm(const CChunkInfo* chunk) {
    if (chunk->buffer) return ChunkSamples(chunk);
    return ReadPcm(std::wstring(doc->tempFolder) + chunk->fileName, 0);
  }

  TakeModel model;
  int sentA = 0, sentB = 0;
  bool stalled = false;
};

TEST_P(TakeModelTest, ChunksHoldWhatWasRecorded) {
  for (const Step& step : GetParam().steps) {
    Run(step);
    if (step.op != Op::Save) Model(step);
    if (HasFatalFailure()) return;
  }
  worker.Resume();
  ASSERT_TRUE(doc->WaitForTakeComplete(10000));
  worker.Sync();
  worker.Sync();
  ASSERT_EQ(doc->GetChunkCount(), int(model.chunks.size()));
  EXPECT_EQ(doc->currentChunk.load(), model.current);
  for (size_t i = 0; i < model.chunks.size(); ++i) {
    const CChunkInfo* chunk = doc->GetChunk(int(i));
    const std::vector<int16_t> want = ModelSamples(model.chunks[i]);
    const std::vector<int16_t> got = ChunkPcm(chunk);
    EXPECT_EQ(chunk->frames, want.size()) << "chunk " << i;
    ASSERT_EQ(got.size(), want.size()) << "chunk " << i;
    for (size_t t = 0; t < want.size(); ++t)
      ASSERT_EQ(got[t], want[t]) << "chunk " << i << " frame " << t << ": holds " << Describe(got[t])
                                 << ", model " << Describe(want[t]);
  }
  EXPECT_EQ(doc->GetDroppedBlockCount(), 0u);
  EXPECT_EQ(doc->GetParkedCount(), 0u);
}

using S = Step;
const ModelRow kModelRows[] = {
    {"InOrder",
     {{Op::Rec}, {Op::A, 1}, {Op::B, 1}, {Op::A, 1}, {Op::B, 1}, {Op::HoldA, 1}, {Op::HoldB, 1}, {Op::Stop}}},
    // A poll thread that fell behind, or the engine's fill for an idle stream: a run of one stream.
    {"BurstOfOneStream", {{Op::Rec}, {Op::A, 5}, {Op::B, 5}, {Op::Stop}}},
    {"BurstOfTheOther", {{Op::Rec}, {Op::B, 4}, {Op::A, 1}, {Op::HoldA, 3}, {Op::Stop}}},
    {"SilenceFillAfterAGap", {{Op::Rec}, {Op::A, 4}, {Op::BSilent, 2}, {Op::B, 2}, {Op::A, 1}, {Op::Stop}}},
    {"StreamLost", {{Op::Rec}, {Op::A, 2}, {Op::B, 3}, {Op::LoseB}, {Op::A, 4}, {Op::Stop}}},
    // The worker still has the lost stream's last blocks when the engine has closed it.
    {"StreamLostWhileTheWorkerLags",
     {{Op::Rec}, {Op::Stall}, {Op::A, 2}, {Op::B, 3}, {Op::LoseB}, {Op::A, 4}, {Op::Unstall}, {Op::Stop}}},
    // The worker more than a chunk change's wait behind: the take's end still reaches its chunk.
    {"LateTailAfterNext",
     {{Op::Rec},
      {Op::A, 2},
      {Op::B, 2},
      {Op::HoldA, 2},
      {Op::HoldB, 2},
      {Op::Stall},
      {Op::Stop},
      {Op::Next},
      {Op::Unstall}}},
    {"LateTailOfAnEmptiedChunk",
     {{Op::Rec},
      {Op::A, 3},
      {Op::B, 3},
      {Op::Next},
      {Op::Prev},
      {Op::Overwrite},
      {Op::Rec},
      {Op::HoldA, 1},
      {Op::HoldB, 1},
      {Op::Stall},
      {Op::Stop},
      {Op::Next},
      {Op::Unstall}}},
    // A stop right after a pause, before the paused session's end reached the worker.
    {"StopRightAfterPause",
     {{Op::Rec},
      {Op::A, 1},
      {Op::B, 1},
      {Op::HoldA, 1},
      {Op::HoldB, 1},
      {Op::Stall},
      {Op::Pause},
      {Op::Pause},
      {Op::A, 1},
      {Op::B, 1},
      {Op::HoldB, 1},
      {Op::Stop},
      {Op::Unstall}}},
    {"PauseResumeInBursts",
     {{Op::Rec}, {Op::A, 2}, {Op::HoldB, 2}, {Op::Pause}, {Op::Pause}, {Op::B, 2}, {Op::A, 2}, {Op::Stop}}},
    // Ctrl+click while recording: the parked block, the worker's and the engine's go to the new chunk.
    {"SplitWhileRecording",
     {{Op::Rec},
      {Op::A, 3},
      {Op::B, 2},
      {Op::Stall},
      {Op::A, 1},
      {Op::B, 1},
      {Op::HoldA, 1},
      {Op::HoldB, 2},
      {Op::Split, 100},
      {Op::Unstall}}},
    {"NextPrevSelect",
     {{Op::Next},
      {Op::Rec},
      {Op::A, 1},
      {Op::B, 1},
      {Op::HoldA, 1},
      {Op::HoldB, 1},
      {Op::Prev},
      {Op::Rec},
      {Op::B, 2},
      {Op::A, 2},
      {Op::Select, 1},
      {Op::Rec},
      {Op::A, 1},
      {Op::B, 1},
      {Op::Next}}},
    {"PlayAndSaveRightAfterTheStop",
     {{Op::Rec},
      {Op::A, 2},
      {Op::B, 2},
      {Op::HoldA, 1},
      {Op::HoldB, 1},
      {Op::Play},
      {Op::Rec},
      {Op::A, 1},
      {Op::B, 1},
      {Op::HoldA, 1},
      {Op::Save}}},
};

INSTANTIATE_TEST_SUITE_P(Takes, TakeModelTest, ::testing::ValuesIn(kModelRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
