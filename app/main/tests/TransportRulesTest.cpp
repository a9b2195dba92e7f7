// The transport decisions without a window: the play-mode step over every mode and sender,
// faces by notification code, the chunk number, zoom bounds, clock values and the file name.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/main/TransportRules.h"
#include "app/res/resource.h"
#include "media/document/SoundDocument.h"

namespace {

using A = PlayAction;
using S = PlaySender;

struct StepRow {
  UINT mode;
  S sender;
  UINT next;
  A action;
};

// A real end of playback: the sender ran out, nothing of the dialog's own stopped it.
const StepRow kRealEnds[] = {
    {PLAY_MODE_NONE, S::kMaster, PLAY_MODE_NONE, A::kNone},
    {PLAY_MODE_NONE, S::kStudent, PLAY_MODE_NONE, A::kNone},
    {PLAY_MODE_NONE, S::kVideo, PLAY_MODE_NONE, A::kNone},
    {PLAY_MODE_REPEAT, S::kMaster, PLAY_MODE_REPEAT, A::kPlayStudent},
    {PLAY_MODE_REPEAT, S::kStudent, PLAY_MODE_REPEAT, A::kPlayMaster},
    {PLAY_MODE_REPEAT, S::kVideo, PLAY_MODE_REPEAT, A::kNone},
    {PLAY_MODE_BOTH, S::kMaster, PLAY_MODE_NONE, A::kNone},
    {PLAY_MODE_BOTH, S::kStudent, PLAY_MODE_NONE, A::kNone},
    {PLAY_MODE_BOTH, S::kVideo, PLAY_MODE_NONE, A::kNone},
    {PLAY_MODE_PLAY_RECORD, S::kMaster, PLAY_MODE_PLAY_RECORD, A::kNone},
    {PLAY_MODE_PLAY_RECORD, S::kStudent, PLAY_MODE_PLAY_RECORD, A::kNone},
    {PLAY_MODE_PLAY_RECORD, S::kVideo, PLAY_MODE_PLAY_RECORD, A::kNone},
    {PLAY_MODE_MASTER_THEN_STUDENT, S::kMaster, PLAY_MODE_MASTER_THEN_STUDENT, A::kPlayStudent},
    {PLAY_MODE_MASTER_THEN_STUDENT, S::kStudent, PLAY_MODE_NONE, A::kNone},
    {PLAY_MODE_MASTER_THEN_STUDENT, S::kVideo, PLAY_MODE_NONE, A::kNone},
    {PLAY_MODE_MASTER_THEN_RECORD, S::kMaster, PLAY_MODE_MASTER_THEN_RECORD, A::kRecordStudent},
    {PLAY_MODE_MASTER_THEN_RECORD, S::kStudent, PLAY_MODE_NONE, A::kNone},
    {PLAY_MODE_MASTER_THEN_RECORD, S::kVideo, PLAY_MODE_NONE, A::kNone},
};

// Each row is a clean end: the four flags are false, so only the mode and sender choose the next
// mode and action, exactly as kRealEnds lists them.
TEST(PlayModeStep, ARealEndMovesEachModeAsItsTableSays) {
  for (const StepRow& row : kRealEnds) {
    // Only six values are given, so any later PlayEnd fields are value-initialized to false,
    // meaning neither this repeat turn nor the previous one counts as empty.
    const PlayModeStep step = StepPlayMode({row.mode, row.sender, false, false, false, false});
    EXPECT_EQ(step.next, row.next) << "mode " << row.mode << " sender " << int(row.sender);
    EXPECT_EQ(step.action, row.action) << "mode " << row.mode << " sender " << int(row.sender);
  }
}

TEST(PlayModeStep, AnEndOfTheDialogsOwnStopOrOfARunningSenderChangesNothing) {
  for (const StepRow& row : kRealEnds) {
    // There are three variants: the first flag alone, the second flag alone, and all four flags.
    // Each must return the row's own mode with kNone, so either of the first two flags overrides
    // every row of the table.
    for (const PlayEnd end : {PlayEnd{row.mode, row.sender, true, false, false, false},
                              PlayEnd{row.mode, row.sender, false, true, false, false},
                              PlayEnd{row.mode, row.sender, true, true, true, true}}) {
      const PlayModeStep step = StepPlayMode(end);
      EXPECT_EQ(step.next, row.mode) << "mode " << row.mode << " sender " << int(row.sender);
      EXPECT_EQ(step.action, A::kNone) << "mode " << row.mode << " sender " << int(row.sender);
    }
  }
}

TEST(PlayModeStep, SequentialRecordingNeverTogglesARecordingOff) {
  // Without the third flag this row would ask for kRecordStudent as in kRealEnds; with the student
  // already recording, the step keeps the mode and asks for nothing.
  const PlayModeStep step = StepPlayMode(
      {PLAY_MODE_MASTER_THEN_RECORD, S::kMaster, false, false, /*studentRecording=*/true, false});
  EXPECT_EQ(step.next, UINT(PLAY_MODE_MASTER_THEN_RECORD));
  EXPECT_EQ(step.action, A::kNone);
}

// The seven-value form sets the last two flags, which are the emptiness of this turn and of the
// turn before it.
TEST(PlayModeStep, RepeatEndsOnlyAfterTwoTurnsInARowPlayedNothing) {
  struct Row {
    bool turnEmpty, lastTurnEmpty;
    UINT next;
  } rows[] = {
      {false, false, PLAY_MODE_REPEAT},
      {true, false, PLAY_MODE_REPEAT},  // a silent track beside one with sound keeps taking turns
      {false, true, PLAY_MODE_REPEAT},
      {true, true, PLAY_MODE_NONE},
  };
  for (const Row& row : rows) {
    // Only the two audio senders are tried, because a video end in repeat mode never hands on (see
    // kRealEnds).
    for (S sender : {S::kMaster, S::kStudent}) {
      const PlayModeStep step =
          StepPlayMode({PLAY_MODE_REPEAT, sender, false, false, false, row.turnEmpty, row.lastTurnEmpty});
      EXPECT_EQ(step.next, row.next) << row.turnEmpty << row.lastTurnEmpty << " sender " << int(sender);
      // While repeat goes on, the action passes the turn to the other track, so a master end asks
      // for the student and a student end asks for the master.
      const A handedOn = sender == S::kMaster ? A::kPlayStudent : A::kPlayMaster;
      EXPECT_EQ(step.action, row.next == PLAY_MODE_NONE ? A::kNone : handedOn);
    }
  }
}

TEST(TransportFaces, EachCodeSetsItsFaces) {
  struct Row {
    WPARAM code;
    bool recording;
    std::vector<std::pair<UINT, std::wstring>> faces;  // L"" stands for "reload the face it has"
  } rows[] = {
      {NOTIFY_CHUNK_IDLE,
       true,
       {{IDC_BUTREC, L"BUTREC"}, {IDC_HBUTPLAYREC, L"HBUTPLAYREC"}, {IDC_VBUTPLAYREC, L"VBUTPLAYREC"}}},
      {NOTIFY_CHUNK_RECORDING,
       false,
       {{IDC_BUTREC, L"BUTRECORDSTOP"},
        {IDC_HBUTPLAYREC, L"HBUTPLAYRECSTOP"},
        {IDC_VBUTPLAYREC, L"VBUTPLAYRECSTOP"}}},
      {NOTIFY_PLAY_ENDED, false, {{IDC_BUTNEXTB, L"BUTNEXTB"}}},
      {NOTIFY_REC_PAUSED, true, {{IDC_BUTPAUSE, L"BUTPAUSEREC"}}},
      {NOTIFY_REC_PAUSED, false, {{IDC_BUTPAUSE, L""}}},
      {NOTIFY_TRANSPORT_CHANGED, true, {{IDC_BUTPAUSE, L"BUTPAUSE"}}},
      {NOTIFY_LOADED, false, {}},
      {NOTIFY_PROGRESS, false, {}},
      {9, false, {}},
      {42, true, {}},
  };
  for (const Row& row : rows) {
    // Three slots is the most any code here expects, and zero-initializing them makes unused slots
    // compare as empty.
    FaceChange out[3] = {};
    // The returned count is checked before any slot is read, so the unknown codes 9 and 42 must
    // write nothing at all.
    const size_t n = FacesForNotification(row.code, row.recording, out);
    ASSERT_EQ(n, row.faces.size()) << "code " << row.code;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i].id, row.faces[i].first) << "code " << row.code;
      // A null stem is read as an empty string, so the not-recording pause row passes with either
      // a null or an empty stem.
      EXPECT_EQ(std::wstring(out[i].stem ? out[i].stem : L""), row.faces[i].second) << "code " << row.code;
    }
  }
}

TEST(TransportFaces, TheMasterShowsPauseOnlyWhilePlayingASound) {
  // Only the argument triple false, true, false gives the pause face; flipping any one of the
  // three gives the play face.
  EXPECT_STREQ(MasterPlayFace(false, true, false), L"MBUTPAUSE");
  EXPECT_STREQ(MasterPlayFace(false, true, true), L"MBUTPLAY");
  EXPECT_STREQ(MasterPlayFace(false, false, false), L"MBUTPLAY");
  EXPECT_STREQ(MasterPlayFace(true, true, false), L"MBUTPLAY");
}

TEST(TransportDisplay, ChunkNumberCountsFromOneAndShowsOneWithoutAChunk) {
  // An index of -1 still shows 1; every other index is shown plus one, so 41 shows 42.
  EXPECT_EQ(ChunkNumberShown(-1), 1);
  EXPECT_EQ(ChunkNumberShown(0), 1);
  EXPECT_EQ(ChunkNumberShown(1), 2);
  EXPECT_EQ(ChunkNumberShown(41), 42);
}

TEST(TransportDisplay, ZoomStaysBetween32And8192FramesPerPixel) {
  const struct {
    uint32_t from, in, out;
  } rows[] = {
      {256, 128, 512},    {64, 32, 128},      {32, 32, 64}, {33, 32, 66},
      {8192, 4096, 8192}, {4097, 2048, 8192}, {0, 32, 32},  {0xFFFFFFFFu, 8192, 8192},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ZoomInFramesPerPixel(row.from), row.in) << row.from;
    EXPECT_EQ(ZoomOutFramesPerPixel(row.from), row.out) << row.from;
  }
}

TEST(TransportDisplay, ClockTextsAndValues) {
  // The format is minutes, seconds and tenths. Minutes grow past two digits (6,000,000 ms is 100
  // minutes), and 59,999 ms truncates to tenth 9 rather than rounding up to a minute.
  EXPECT_EQ(ClockText(0), L"00:00:0");
  EXPECT_EQ(ClockText(90250), L"01:30:2");
  EXPECT_EQ(ClockText(6000000), L"100:00:0");
  EXPECT_EQ(ClockText(59999), L"00:59:9");
  // 90.25 s of 44.1 kHz frames.
  EXPECT_EQ(ChunkLengthMs(3980025, 44100), 90250u);
  // A zero sample rate returns 0 rather than dividing by zero.
  EXPECT_EQ(ChunkLengthMs(1000, 0), 0u);
  // A four-hour chunk: frames x 1000 needs more than 32 bits.
  EXPECT_EQ(ChunkLengthMs(44100u * 14400u, 44100), 14400000u);
  // The position clock moves in tenths.
  EXPECT_EQ(PositionClockMs(44100 + 4409, 44100), 1000u);
  // 48,510 frames at 44,100 Hz is exactly 1.1 s, while one frame fewer (1.09998 s) truncates down
  // to 1.0 s in the line above.
  EXPECT_EQ(PositionClockMs(44100 + 4410, 44100), 1100u);
  // The position clock also returns 0 at a zero rate.
  EXPECT_EQ(PositionClockMs(5, 0), 0u);
  // Three hours in: ten times the position passes 2^32.
  EXPECT_EQ(PositionClockMs(44100u * 10800u, 44100), 10800000u);
}

TEST(TransportDisplay, FileNameFieldShowsTheNameOrTheWholePath) {
  EXPECT_EQ(ShownFileName(nullptr), L"");
  EXPECT_EQ(ShownFileName(L""), L"");
  // The name shown is the text after the last backslash, and a path with no backslash is shown
  // whole.
  EXPECT_EQ(ShownFileName(L"c:\\lessons\\unit 1.wav"), L"unit 1.wav");
  EXPECT_EQ(ShownFileName(L"unit1.wav"), L"unit1.wav");
  // A trailing backslash leaves nothing after it, so the field shows empty.
  EXPECT_EQ(ShownFileName(L"c:\\lessons\\"), L"");
}

}  // namespace
