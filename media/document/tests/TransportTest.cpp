// Transport of the sound document against the fake engine: the transition table with its exact
// notification sequences, packetisation and the end of a chunk, serial routing, capture masks and
// the cases where playback used to stall.
#include <algorithm>
#include <atomic>
#include <thread>

#include "media/document/tests/DocumentTestSupport.h"

namespace {

enum class State { Idle, Playing, PlaybackPaused, Recording, RecordingPaused };
enum class Op { ToggleRecording, StartPlayback, TogglePause, StopTransport, StopEngineDevices, SelectChunk };

struct Flags {
  bool recording, playing, paused;
};

Flags FlagsOf(State s) {
  switch (s) {
    case State::Idle:
      return {false, false, false};
    case State::Playing:
      return {false, true, false};
    case State::PlaybackPaused:
      return {false, true, true};
    case State::Recording:
      return {true, false, false};
    case State::RecordingPaused:
      return {true, false, true};
  }
  return {};
}

const char* Name(State s) {
  const char* names[] = {"Idle", "Playing", "PlaybackPaused", "Recording", "RecordingPaused"};
  return names[int(s)];
}

struct TransitionCase {
  State from;
  Op op;
  State to;
  std::vector<int> codes;
};

class TransportTest : public DocumentTest {
 protected:
  void Enter(State s) {
    switch (s) {
      case State::Idle:
        break;
      case State::Playing:
        doc->StartPlayback();
        break;
      case State::PlaybackPaused:
        doc->StartPlayback();
        doc->TogglePause();
        break;
      case State::Recording:
        doc->ToggleRecording();
        break;
      case State::RecordingPaused:
        doc->ToggleRecording();
        doc->TogglePause();
        break;
    }
  }
  void Run(Op op) {
    switch (op) {
      case Op::ToggleRecording:
        doc->ToggleRecording();
        break;
      case Op::StartPlayback:
        doc->StartPlayback();
        break;
      case Op::TogglePause:
        doc->TogglePause();
        break;
      case Op::StopTransport:
        doc->StopTransport();
        break;
      case Op::StopEngineDevices:
        doc->StopEngineDevices();
        break;
      case Op::SelectChunk:
        doc->SelectChunk(0);
        break;
    }
  }
  void ExpectState(State s, const std::string& where) {
    const Flags f = FlagsOf(s);
    EXPECT_EQ(doc->recording.load(), f.recording) << where;
    EXPECT_EQ(doc->playing.load(), f.playing) << where;
    EXPECT_EQ(doc->paused.load(), f.paused) << where;
  }
  void DrainPackets() {
    while (CBufferRecord* r = engine->Take()) ReleaseBufferRecord(r);
  }
};

}  // namespace

// Each row is one operation run from one starting state, with the state and the exact ordered
// codes it must leave. An empty list means the operation must post nothing, as pausing from Idle
// does. From RecordingPaused every operation that ends recording posts one more leading 7 than
// from Recording: StartPlayback gives 7, 7, 0, 7 there against 7, 0, 7.
TEST_F(TransportTest, TransitionTablePostsExactCodes) {
  const std::vector<TransitionCase> cases = {
      {State::Idle, Op::ToggleRecording, State::Recording, {7, 1}},
      {State::Playing, Op::ToggleRecording, State::Recording, {7, 1}},
      {State::PlaybackPaused, Op::ToggleRecording, State::Recording, {7, 1}},
      {State::Recording, Op::ToggleRecording, State::Idle, {7, 0}},
      {State::RecordingPaused, Op::ToggleRecording, State::Idle, {7, 7, 0}},
      {State::Idle, Op::StartPlayback, State::Playing, {7}},
      {State::Playing, Op::StartPlayback, State::Playing, {7}},
      {State::PlaybackPaused, Op::StartPlayback, State::Playing, {7}},
      {State::Recording, Op::StartPlayback, State::Playing, {7, 0, 7}},
      {State::RecordingPaused, Op::StartPlayback, State::Playing, {7, 7, 0, 7}},
      {State::Idle, Op::TogglePause, State::Idle, {}},
      {State::Playing, Op::TogglePause, State::PlaybackPaused, {5}},
      {State::PlaybackPaused, Op::TogglePause, State::Playing, {7}},
      {State::Recording, Op::TogglePause, State::RecordingPaused, {6}},
      {State::RecordingPaused, Op::TogglePause, State::Recording, {7}},
      {State::Idle, Op::StopTransport, State::Idle, {}},
      {State::Playing, Op::StopTransport, State::Idle, {5}},
      {State::PlaybackPaused, Op::StopTransport, State::Idle, {5}},
      {State::Recording, Op::StopTransport, State::Idle, {7, 0}},
      {State::RecordingPaused, Op::StopTransport, State::Idle, {7, 7, 0}},
  };
  // StopEngineDevices and SelectChunk end the same way from every state, so their rows are
  // generated for all five states: always Idle, with no codes and with a single 0 respectively.
  std::vector<TransitionCase> all = cases;
  for (State s :
       {State::Idle, State::Playing, State::PlaybackPaused, State::Recording, State::RecordingPaused}) {
    all.push_back({s, Op::StopEngineDevices, State::Idle, {}});
    all.push_back({s, Op::SelectChunk, State::Idle, {0}});
  }

  // The one 10000-frame chunk is what each row's SelectChunk(0) reselects and what StartPlayback
  // plays.
  AddChunk(10000);
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& c = all[i];
    const std::string where = "row " + std::to_string(i) + " from " + Name(c.from);
    // Selecting chunk 0 brings any state back to Idle, as the generated rows expect, and draining
    // drops packets the last row left queued so they cannot come back during this row.
    doc->SelectChunk(0);
    DrainPackets();
    Enter(c.from);
    ExpectState(c.from, where + " (setup)");
    // The result is dropped so that the comparison below sees only the codes posted by Run, not
    // those posted during setup.
    Codes();
    Run(c.op);
    EXPECT_EQ(Codes(), c.codes) << where;
    ExpectState(c.to, where);
    DrainPackets();
  }
}

TEST_F(TransportTest, TenThousandFramesPlayInPacketsAcrossPauseAndResume) {
  CChunkInfo* chunk = AddChunk(10000);
  // A track index other than the usual one shows that the packet's trackIndex is copied from the
  // document.
  doc->trackIndex = 1;
  doc->SelectChunk(0);
  Codes();
  // Clears the recorded engine calls so the next check sees only those made by StartPlayback.
  engine->TakeCalls();

  doc->StartPlayback();
  EXPECT_EQ(engine->TakeCalls(), (std::vector<std::wstring>{L"StopRender out", L"StartRender out"}));
  EXPECT_EQ(Codes(), std::vector<int>{7});
  // Playback starts with two packets in flight: frames 0 to 4410 and 4410 to 8820 of the 10000.
  ASSERT_EQ(engine->queued.size(), 2u);
  const CBufferRecord* first = engine->queued[0];
  const BufferBlockHeader* h = PlayBlockHeader(first);
  EXPECT_EQ(first->kind, kBufferKindAudio);
  // 4410 mono frames at 2 bytes each plus a 48-byte header: 8820 + 48 = 8868 bytes.
  EXPECT_EQ(first->size, 4410u * 2 + 48);
  EXPECT_EQ(first->payloadBytes, 0u);
  EXPECT_EQ(first->documentSerial, doc->serial);
  EXPECT_EQ(first->trackIndex, 1);
  EXPECT_EQ(h->channels, 1u);
  EXPECT_EQ(h->sampleRate, 44100u);
  EXPECT_EQ(h->bitsPerSample, 16u);
  EXPECT_EQ(h->frameCount, 4410u);
  EXPECT_EQ(h->encoding, 0u);
  // The stream key is the document's address cut to 32 bits.
  EXPECT_EQ(h->streamKey, uint32_t(reinterpret_cast<uintptr_t>(doc)));
  // Sample data starts after the 48-byte header; the check expects the sample at frame 4410 to
  // read 4410.
  const int16_t* second = reinterpret_cast<const int16_t*>(engine->queued[1]->data->data + 48);
  EXPECT_EQ(second[0], 4410);  // the second packet continues where the first ended

  // Returning the first packet moves the position to 4410 and queues the tail: 10000 - 8820 = 1180
  // frames, so two packets are held again.
  ASSERT_TRUE(ReturnPacket());
  EXPECT_EQ(doc->playPosition.load(), 4410u);
  EXPECT_EQ(Codes(), std::vector<int>{4});
  ASSERT_EQ(engine->queued.size(), 2u);
  EXPECT_EQ(PlayBlockHeader(engine->queued[1])->frameCount, 1180u);

  doc->TogglePause();
  EXPECT_EQ(Codes(), std::vector<int>{5});
  // Packets that were in flight at the pause come back and change nothing.
  ASSERT_TRUE(ReturnPacket());
  ASSERT_TRUE(ReturnPacket());
  // Two packets came back while paused, yet the position is still 4410.
  EXPECT_EQ(doc->playPosition.load(), 4410u);
  EXPECT_TRUE(Codes().empty());

  // Resume requeues from the position, not from where the dropped packets ended: again 4410 frames
  // starting at sample 4410, then the 1180-frame tail.
  doc->TogglePause();
  EXPECT_EQ(Codes(), std::vector<int>{7});
  ASSERT_EQ(engine->queued.size(), 2u);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(engine->queued[0]->data->data + 48)[0], 4410);
  EXPECT_EQ(PlayBlockHeader(engine->queued[0])->frameCount, 4410u);
  EXPECT_EQ(PlayBlockHeader(engine->queued[1])->frameCount, 1180u);

  // Position 8820 with the tail still out, so playback goes on.
  ASSERT_TRUE(ReturnPacket());
  EXPECT_EQ(doc->playPosition.load(), 8820u);
  EXPECT_EQ(Codes(), std::vector<int>{4});
  EXPECT_TRUE(doc->playing.load());
  // The tail's return reaches the chunk's 10000 frames: playback ends with 5 then 4, the chunk's
  // play offset goes back to 0 and nothing stays queued.
  ASSERT_TRUE(ReturnPacket());
  EXPECT_EQ(doc->playPosition.load(), 10000u);
  EXPECT_EQ(Codes(), (std::vector<int>{5, 4}));
  EXPECT_FALSE(doc->playing.load());
  EXPECT_EQ(chunk->playOffset, 0u);
  EXPECT_TRUE(engine->queued.empty());
}

TEST_F(TransportTest, RecordsAreRoutedBySerial) {
  // The second document builds its own fake engine, taken from FakeEngine::last straight after
  // construction; its serial is one above doc's.
  CSoundDocument other(GetCurrentThreadId(), UniqueTrackName(L"DocOther"), nullptr);
  FakeEngine* otherEngine = FakeEngine::last;
  EXPECT_EQ(other.serial, doc->serial + 1);
  int index = other.NewChunk();
  other.SelectChunk(index);
  CChunkInfo* chunk = other.GetCurrentChunk();
  // Three packets' worth of silence, filled by hand: 13230 frames in 26460 bytes.
  chunk->buffer = static_cast<uint8_t*>(calloc(1, 8820 * 3));
  chunk->used = chunk->capacity = 8820 * 3;
  chunk->frames = 4410 * 3;
  other.StartPlayback();

  CBufferRecord* r = otherEngine->Take();
  ASSERT_NE(r, nullptr);
  // A record carrying another document's serial is left in place for its owner, which consumes it
  // and advances by its 4410 frames.
  doc->OnSoundOut(&r);  // not ours: left for the other track
  ASSERT_NE(r, nullptr);
  other.OnSoundOut(&r);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(other.playPosition.load(), 4410u);

  // A packet of ours that comes back when no chunk is current is released, not left over.
  other.SelectChunk(-1);
  r = otherEngine->Take();
  ASSERT_NE(r, nullptr);
  other.OnSoundOut(&r);
  EXPECT_EQ(r, nullptr);
  // Stops and drains before the local document goes out of scope, so no packet of it outlives it.
  other.StopTransport();
  while (CBufferRecord* left = otherEngine->Take()) ReleaseBufferRecord(left);
}

TEST_F(TransportTest, CaptureMaskPicksTheStreams) {
  struct MaskCase {
    uint32_t mask;
    std::vector<std::wstring> starts, stops;
  };
  // Bit 1 picks the capture on the input side, bit 2 the one on the output side, and 3 both, input
  // first.
  const MaskCase cases[] = {
      {1, {L"StartCapture in 0 1"}, {L"StopCapture in 0"}},
      {2, {L"StartCapture out 0 3"}, {L"StopCapture out 0"}},
      {3, {L"StartCapture in 0 1", L"StartCapture out 0 3"}, {L"StopCapture in 0", L"StopCapture out 0"}},
  };
  // Keeps only the calls that start with prefix; rfind at position 0 is a starts-with test, run on
  // a copy taken by value.
  auto only = [](std::vector<std::wstring> calls, const wchar_t* prefix) {
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [&](const std::wstring& c) { return c.rfind(prefix, 0) != 0; }),
                calls.end());
    return calls;
  };
  // Each mask runs record, pause, resume and stop, so pause must stop exactly the streams that
  // record started and resume must start them again.
  for (const auto& c : cases) {
    doc->captureMask = c.mask;
    engine->TakeCalls();
    doc->ToggleRecording();
    EXPECT_EQ(only(engine->TakeCalls(), L"StartCapture"), c.starts) << "start, mask " << c.mask;
    doc->TogglePause();
    EXPECT_EQ(only(engine->TakeCalls(), L"StopCapture"), c.stops) << "pause, mask " << c.mask;
    doc->TogglePause();
    EXPECT_EQ(only(engine->TakeCalls(), L"StartCapture"), c.starts) << "resume, mask " << c.mask;
    doc->ToggleRecording();
    EXPECT_EQ(only(engine->TakeCalls(), L"StopCapture"), c.stops) << "stop, mask " << c.mask;
    EXPECT_FALSE(doc->recording.load());
  }
  // Drops the codes of the four record cycles so they are not left for the fixture.
  Codes();
}

// Every way playback used to stay "Playing" for ever: it must end, with 7 then 5, 4.
TEST_F(TransportTest, PlaybackAlwaysEnds) {
  // Each case gives a chunk whose claimed frames, stored bytes or cursor disagree, and the codes
  // and packets expected at start.
  struct EndCase {
    const char* what;
    uint32_t frames, bytes;  // the chunk claims `frames` but holds `bytes`
    uint32_t cursor;
    bool renderOpens;
    std::vector<int> startCodes;
    int packets;  // packets handed out before the end
  };
  // For example, 10000 frames claimed over 3000 bytes hold only 1500 real frames, and 7 bytes hold
  // 3 whole frames; one packet goes out in both cases.
  const EndCase cases[] = {
      {"data shorter than frames", 10000, 3000, 0, true, {7}, 1},
      {"cursor past the end", 10000, 20000, 25000, true, {7, 5, 4}, 0},
      {"cursor exactly at the end", 100, 200, 100, true, {7, 5, 4}, 0},
      {"render device does not open", 10000, 20000, 0, false, {7, 5, 4}, 0},
      {"odd byte count", 3, 7, 0, true, {7}, 1},
  };
  for (const auto& c : cases) {
    doc->FreeAllChunks();
    // The buffer covers both the claim and the bytes: 10000 frames against 3000 / 2 + 1 = 1501, or
    // 20000 / 2 + 1 = 10001 against 10000; frames and used are then overwritten to disagree.
    CChunkInfo* chunk = AddChunk(std::max(c.frames, c.bytes / 2 + 1));
    chunk->frames = c.frames;
    chunk->used = c.bytes;
    doc->SelectChunk(0);
    doc->cursorFrame = c.cursor;
    engine->renderOpens = c.renderOpens;
    Codes();
    doc->StartPlayback();
    EXPECT_EQ(Codes(), c.startCodes) << c.what;
    EXPECT_EQ(int(engine->queued.size()), c.packets) << c.what;
    for (int i = 0; i < c.packets; ++i) {
      ASSERT_TRUE(ReturnPacket()) << c.what;
    }
    // Where no packet went out, the start codes already hold 5 and 4; otherwise the end comes with
    // the last packet's return.
    if (c.packets) {
      EXPECT_EQ(Codes(), (std::vector<int>{5, 4})) << c.what;
    }
    EXPECT_FALSE(doc->playing.load()) << c.what;
    // The position never passes the bytes held: for 3000 bytes at most 1500 frames.
    EXPECT_LE(doc->playPosition.load() * 2, c.bytes) << c.what;
  }
}

TEST_F(TransportTest, UnloadableChunkEndsAtOnceAndReports) {
  CChunkInfo* chunk = AddChunk(10000);
  doc->SelectChunk(0);
  doc->SelectChunk(-1);  // saved and freed
  ASSERT_EQ(chunk->buffer, nullptr);
  // The chunk is made current without a select, so its buffer is still null and StartPlayback must
  // load it; the file was deleted just before, so that load fails.
  doc->currentChunk = 0;
  DeleteFileW((std::wstring(doc->tempFolder) + chunk->fileName).c_str());
  Codes();
  doc->StartPlayback();
  EXPECT_EQ(Codes(), (std::vector<int>{7, 5, 4}));
  EXPECT_EQ(Reports(), std::vector<std::wstring>{L"Could not open file in LoadChunk"});
  EXPECT_FALSE(doc->playing.load());
}

TEST_F(TransportTest, RefusedPacketEndsOnceTheRestIsBack) {
  AddChunk(44100);
  doc->SelectChunk(0);
  doc->StartPlayback();
  Codes();
  engine->playAccepts = false;  // the device went away
  // The refill after this return is refused, but the second packet is still out, so playback goes
  // on.
  ASSERT_TRUE(ReturnPacket());
  EXPECT_EQ(Codes(), std::vector<int>{4});
  EXPECT_TRUE(doc->playing.load());
  // With nothing in flight, playback ends with 5 and 4.
  ASSERT_TRUE(ReturnPacket());
  EXPECT_EQ(Codes(), (std::vector<int>{5, 4}));
  EXPECT_FALSE(doc->playing.load());
}

TEST_F(TransportTest, RestartDropsPacketsOfTheEarlierPlayback) {
  AddChunk(44100);
  doc->SelectChunk(0);
  // The seek restarts playback from frame 20000 with two new packets while the two earlier ones
  // are still held, so four are queued.
  doc->StartPlayback();
  doc->cursorFrame = 20000;
  doc->StartPlayback();  // seek
  Codes();
  ASSERT_EQ(engine->queued.size(), 4u);
  // The first two back belong to the earlier playback: no position change and no codes. The third
  // belongs to the new one: 20000 + 4410 = 24410.
  ASSERT_TRUE(ReturnPacket());
  ASSERT_TRUE(ReturnPacket());
  EXPECT_EQ(doc->playPosition.load(), 20000u);
  EXPECT_TRUE(Codes().empty());
  ASSERT_TRUE(ReturnPacket());
  EXPECT_EQ(doc->playPosition.load(), 24410u);
  EXPECT_EQ(Codes(), std::vector<int>{4});
  doc->StopTransport();
  while (CBufferRecord* r = engine->Take()) ReleaseBufferRecord(r);
}

TEST_F(TransportTest, ChunkSelection) {
  // No chunks: "next" makes two and selects the second.
  doc->SelectNextChunk();
  EXPECT_EQ(doc->GetChunkCount(), 2);
  EXPECT_EQ(doc->currentChunk.load(), 1);
  EXPECT_EQ(Codes(), std::vector<int>{0});
  // On the last chunk it appends one more.
  doc->SelectNextChunk();
  EXPECT_EQ(doc->GetChunkCount(), 3);
  EXPECT_EQ(doc->currentChunk.load(), 2);
  doc->SelectPrevChunk();
  doc->SelectPrevChunk();
  EXPECT_EQ(doc->currentChunk.load(), 0);
  Codes();
  doc->SelectPrevChunk();
  EXPECT_EQ(doc->currentChunk.load(), 0);
  EXPECT_TRUE(Codes().empty());

  // An index outside the list stops the devices and zeroes the positions, nothing else.
  for (int bad : {3, 1000, -2, -1000}) {
    // The cursor is set non-zero first so its reset is visible; the current index was already 0,
    // and it stays 0 for indices above the last (3 of three chunks) and below -1.
    doc->cursorFrame = 5;
    engine->TakeCalls();
    doc->SelectChunk(bad);
    const auto calls = engine->TakeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), L"StopRender out"), calls.end()) << bad;
    EXPECT_EQ(doc->currentChunk.load(), 0) << bad;
    EXPECT_EQ(doc->cursorFrame.load(), 0u) << bad;
    EXPECT_TRUE(Codes().empty()) << bad;
  }
}

TEST_F(TransportTest, NoChunkFileMeansNoChunkAndNoCrash) {
  // A folder that does not exist makes NewChunk fail, so every later call meets a document with no
  // chunks.
  wcscpy(doc->tempFolder, L"C:\\no such folder\\at all\\");
  EXPECT_EQ(doc->NewChunk(), -1);
  doc->SelectNextChunk();
  doc->ToggleRecording();
  doc->SetChunkText(L"text");
  doc->StartPlayback();
  CBufferRecord* r = MakeFloatBlock(1, {0.5f});
  doc->OnSoundIn(r);
  // Writes two bytes to a chunk 0 that does not exist; the check below only asks that no chunk
  // appeared.
  doc->WriteChunkPcm(0, 2, "ab");
  EXPECT_EQ(doc->GetChunkCount(), 0);
  EXPECT_EQ(doc->currentChunk.load(), -1);
  EXPECT_FALSE(doc->recording.load());
  // The record press that could not start is told, and the face it set goes back.
  EXPECT_EQ(Codes(), std::vector<int>{NOTIFY_CHUNK_IDLE});
  // The report is matched by a substring, not by its full text.
  const std::vector<std::wstring> told = Reports();
  EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const std::wstring& t) {
    return t.find(L"could not start") != std::wstring::npos;
  }));
}

TEST_F(TransportTest, UnsavedChunkStaysInMemory) {
  // 100 frames, 200 bytes; the last check expects sample 99 to read 106.
  CChunkInfo* chunk = AddChunk(100, 7);
  doc->SelectChunk(0);
  // A second chunk gives an index to switch to.
  doc->NewChunk();
  // Another program holds the chunk file, so it cannot be written.
  HANDLE blocker = CreateFileW((std::wstring(doc->tempFolder) + chunk->fileName).c_str(), GENERIC_READ, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(blocker, INVALID_HANDLE_VALUE);
  // Leaving chunk 0 must save it, but its file is open without sharing, so the save fails and the
  // 200 bytes stay in memory.
  doc->SelectChunk(1);
  ASSERT_NE(chunk->buffer, nullptr);
  EXPECT_EQ(chunk->used, 200u);
  CloseHandle(blocker);
  // Once the file is free again, selecting the chunk finds its samples unchanged.
  doc->SelectChunk(0);
  EXPECT_EQ(ChunkSamples(chunk).at(99), 106);
  Codes();
}

namespace {

// Counts the files, not folders, matched by folder + "*", so folder must end in a separator; a
// missing folder counts 0.
int FilesIn(const std::wstring& folder) {
  int n = 0;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    n += (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return n;
}

}  // namespace

// A full temp drive at a chunk change: each take stays in memory, as small as its sound (the
// address space reserved for its growth goes back), and the student is told once.
TEST_F(TransportTest, ChunksThatCannotBeWrittenAreToldOnceAndKeepOnlyTheirSound) {
  std::vector<HANDLE> blockers;
  std::vector<std::vector<int16_t>> takes;
  // Two takes of 4410 samples each, valued 1000 and 1001, so a mix-up between them would show.
  for (int take = 0; take < 2; ++take) {
    doc->ToggleRecording();
    doc->AppendWithGain(MakePcmBlock(std::vector<int16_t>(4410, int16_t(1000 + take))));
    doc->ToggleRecording();
    CChunkInfo* chunk = doc->GetCurrentChunk();
    ASSERT_NE(chunk, nullptr);
    ASSERT_GT(chunk->reservedBytes, chunk->used) << "a take grows in a reserved region";
    takes.push_back(ChunkSamples(chunk));
    // Another program holds the chunk's file, as a full drive refuses it.
    blockers.push_back(CreateFileW((std::wstring(doc->tempFolder) + chunk->fileName).c_str(), GENERIC_READ, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(blockers.back(), INVALID_HANDLE_VALUE);
    // Leaving the take tries to save it; the held file refuses it, so the take stays in memory
    // with its reservation dropped and its capacity cut down to its used bytes.
    doc->SelectNextChunk();
    ASSERT_EQ(doc->currentChunk.load(), take + 1);
    EXPECT_EQ(chunk->reservedBytes, 0u) << "take " << take;
    EXPECT_EQ(chunk->capacity, chunk->used) << "take " << take;
    EXPECT_EQ(ChunkSamples(chunk), takes.back()) << "take " << take;
  }
  // Two failed saves, one report.
  const std::vector<std::wstring> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], CSoundDocument::kUnsavedChunkText);

  // Once a chunk is written again, the next failure is told again.
  for (HANDLE blocker : blockers) CloseHandle(blocker);
  // Selecting 0 saves chunk 1 and selecting 1 saves chunk 0, whose buffer goes; a successful write
  // lets the next failure be reported, which the blocked save of chunk 1 then shows.
  doc->SelectChunk(0);
  doc->SelectChunk(1);
  EXPECT_EQ(doc->GetChunk(0)->buffer, nullptr);
  HANDLE blocker = CreateFileW((std::wstring(doc->tempFolder) + doc->GetChunk(1)->fileName).c_str(),
                               GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(blocker, INVALID_HANDLE_VALUE);
  doc->SelectChunk(0);
  EXPECT_EQ(Reports().size(), 2u);
  CloseHandle(blocker);
  // Chunk 1 kept its samples through the failed save, and chunk 0 reads back from its file.
  doc->SelectChunk(1);
  EXPECT_EQ(ChunkSamples(doc->GetChunk(1)), takes[1]);
  doc->SelectChunk(0);
  EXPECT_EQ(ChunkSamples(doc->GetChunk(0)), takes[0]);
  Codes();
}

// A jump to a far chunk makes the chunks between in one go, with no file each; a chunk made so
// gets its file once something is written to it.
TEST_F(TransportTest, AJumpMakesTheMissingChunksWithoutAFileEach) {
  AddChunk(100, 7);
  doc->SelectChunk(0);
  Codes();
  // The step makes 1999 chunks at once and posts one code; at most two files in the folder shows
  // the new chunks got none each.
  ASSERT_TRUE(doc->StepToChunk(1999));
  EXPECT_EQ(doc->GetChunkCount(), 2000);
  EXPECT_EQ(doc->currentChunk.load(), 1999);
  EXPECT_EQ(Codes(), std::vector<int>{NOTIFY_CHUNK_IDLE});
  EXPECT_LE(FilesIn(doc->tempFolder), 2);

  const std::vector<int16_t> pcm(300, 1234);
  // 300 samples, 600 bytes, into chunk 5; leaving it writes it to a file, so its buffer goes.
  doc->SelectChunk(5);
  doc->WriteChunkPcm(0, uint32_t(pcm.size() * 2), pcm.data());
  doc->SelectChunk(6);
  EXPECT_EQ(doc->GetChunk(5)->buffer, nullptr) << "written to its file";
  doc->SelectChunk(5);
  EXPECT_EQ(ChunkSamples(doc->GetChunk(5)), pcm);
  doc->SelectChunk(0);
  EXPECT_EQ(ChunkSamples(doc->GetChunk(0)).at(99), 106);
  // Nothing was made for an index below 0, and a step to a chunk that exists only selects it.
  EXPECT_FALSE(doc->StepToChunk(-1));
  // Chunk 3 already exists, so the count stays 2000.
  ASSERT_TRUE(doc->StepToChunk(3));
  EXPECT_EQ(doc->GetChunkCount(), 2000);
  EXPECT_EQ(doc->currentChunk.load(), 3);
  Codes();
}

namespace {

// Address space as a 32-bit process long at work may have it: one free range of `hole` bytes and
// every other free range shorter than 32 MiB. Given back when it goes.
class ScarceAddressSpace {
 public:
  // The hole is reserved first so the 32 MiB loop cannot take it, the loop takes every 32 MiB
  // range left, and the hole is then freed. If the first reservation fails, nothing is held and
  // ready_ stays false.
  explicit ScarceAddressSpace(size_t hole) {
    void* kept = VirtualAlloc(nullptr, hole, MEM_RESERVE, PAGE_NOACCESS);
    if (!kept) return;
    while (void* block = VirtualAlloc(nullptr, 32u << 20, MEM_RESERVE, PAGE_NOACCESS))
      blocks_.push_back(block);
    VirtualFree(kept, 0, MEM_RELEASE);
    ready_ = true;
  }
  // Releases every block, giving the address space back.
  ~ScarceAddressSpace() {
    for (void* block : blocks_) VirtualFree(block, 0, MEM_RELEASE);
  }
  bool ready() const { return ready_; }

 private:
  std::vector<void*> blocks_;
  bool ready_ = false;
};

// A fixed pattern in 0..0x3FFF, so any frame read back can be checked: frame 3 holds 21.
int16_t TakeSample(uint32_t i) { return int16_t((i * 7) & 0x3FFF); }

}  // namespace

// A long take read back and recorded on: the read leaves the take room to grow where it lies, so
// the recording goes on where no second block of the take's size can be had beside it.
TEST_F(TransportTest, ALongTakeReadBackIsRecordedOnWhereNoSecondBlockOfItsSizeFits) {
  // 18 × 2^20 = 18874368 frames at 2 bytes each.
  constexpr uint32_t kTakeFrames = 18u << 20;  // 36 MiB, about seven minutes
  const int index = doc->NewChunk();
  ASSERT_GE(index, 0);
  CChunkInfo* chunk = doc->GetChunk(index);
  {
    // Written straight to the chunk's file in 18 pieces of 2^20 samples.
    HANDLE file = CreateFileW((std::wstring(doc->tempFolder) + chunk->fileName).c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::vector<int16_t> piece(1u << 20);
    for (uint32_t at = 0; at < kTakeFrames; at += uint32_t(piece.size())) {
      for (uint32_t i = 0; i < piece.size(); ++i) piece[i] = TakeSample(at + i);
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(file, piece.data(), DWORD(piece.size() * 2), &written, nullptr));
    }
    CloseHandle(file);
  }
  // Set by hand so the chunk claims the whole file; the check below expects the 4410 recorded
  // frames to be added after it.
  chunk->frames = kTakeFrames;
  doc->overwriteOnRecord = 0;
  {
    // Room for the take and for some growth, but not for the take twice.
    ScarceAddressSpace scarce(72u << 20);
    ASSERT_TRUE(scarce.ready());
    doc->SelectChunk(index);
    ASSERT_NE(chunk->buffer, nullptr);
    doc->ToggleRecording();
    doc->AppendWithGain(MakePcmBlock(std::vector<int16_t>(4410, 500)));
    EXPECT_TRUE(doc->recording.load()) << "the recording stopped: the take could not grow";
    EXPECT_EQ(chunk->frames, kTakeFrames + 4410);
    doc->ToggleRecording();
    ASSERT_NE(chunk->buffer, nullptr);
    const int16_t* samples = reinterpret_cast<const int16_t*>(chunk->buffer);
    // First, middle and last frames of the old take must survive the growth.
    for (uint32_t i : {0u, 1u, kTakeFrames / 2, kTakeFrames - 1})
      EXPECT_EQ(samples[i], TakeSample(i)) << "frame " << i;
    // Deselects while the scarce address space still stands, so the take is saved and freed there.
    doc->SelectChunk(-1);
  }
  Codes();
}

// The worker returns packets and delivers captured blocks while the UI thread switches chunks,
// plays, pauses, records and stops: nothing may crash, stall or leak, and every chunk in memory
// keeps its frames in step with its bytes.
TEST_F(TransportTest, WorkerAndUiThreadShareTheDocument) {
  AddChunk(44100);
  AddChunk(22050);
  doc->SelectChunk(0);
  std::atomic<bool> stop{false};
  // The worker returns packets, releasing any the document leaves unconsumed, and feeds capture
  // blocks, every thirteenth one a null pointer.
  std::thread worker([&] {
    for (unsigned n = 0; !stop; ++n) {
      if (CBufferRecord* r = engine->Take()) {
        doc->OnSoundOut(&r);
        if (r) ReleaseBufferRecord(r);
      }
      doc->OnSoundIn(n % 13 == 0 ? nullptr : MakeFloatBlock(1, std::vector<float>(441, 0.1f)));
      if (n % 3 == 0) Sleep(1);
    }
  });
  // Seven actions in turn, 2000 times; recording is toggled twice in each round.
  for (int i = 0; i < 2000; ++i) {
    switch (i % 7) {
      case 0:
        doc->StartPlayback();
        break;
      case 1:
        doc->TogglePause();
        break;
      case 2:
        doc->SelectChunk(i % 2);
        break;
      case 3:
        doc->ToggleRecording();
        break;
      case 4:
        // i * 37 % 60000 can pass chunk 0's 44100 frames, so cursors past the end are also tried.
        doc->cursorFrame = uint32_t(i * 37 % 60000);
        break;
      case 5:
        doc->StopTransport();
        break;
      case 6:
        doc->ToggleRecording();
        break;
    }
    if (i % 50 == 0) Codes();
  }
  // The worker stops before the final stop and drain, so no thread touches the engine during
  // cleanup.
  stop = true;
  worker.join();
  doc->StopTransport();
  while (CBufferRecord* r = engine->Take()) ReleaseBufferRecord(r);
  Codes();
  // Every loaded chunk must hold exactly used / 2 frames, and no chunk may use more than its
  // capacity.
  for (int i = 0; i < doc->GetChunkCount(); ++i) {
    const CChunkInfo* c = doc->GetChunk(i);
    if (c->buffer) {
      EXPECT_EQ(c->frames, c->used / 2) << "chunk " << i;
    }
    EXPECT_LE(c->used, c->capacity) << "chunk " << i;
  }
}
