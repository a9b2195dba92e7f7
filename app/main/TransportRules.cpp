/*
 * Pure decisions of the main dialog's transport that take plain values and touch no window, so
 * they can be called in any order. StepPlayMode turns the end of a playback into the next play
 * mode and one track action. FacesForNotification fills up to three button faces for a
 * notification code. The rest convert between frames, milliseconds, tenths and zoom factors, in 64
 * bits where a product could pass 32 bits, and cut a path down to its file name.
 */
#include "app/main/TransportRules.h"

#include <algorithm>
#include <cwchar>

#include "app/res/resource.h"
#include "media/document/SoundDocument.h"

PlayModeStep StepPlayMode(const PlayEnd& end) {
  // This guard comes before the switch, so no mode ever acts on an end that the dialog caused or
  // on an end that is older than a sender that runs again.
  if (end.ownStop || end.senderRunning) return {end.mode, PlayAction::kNone};
  const bool fromMaster = end.sender == PlaySender::kMaster;
  switch (end.mode) {
    case PLAY_MODE_REPEAT:
      // Two turns in a row that played nothing would hand the turn back and forth at once,
      // without end. One silent track beside one that plays keeps taking turns.
      if (end.turnPlayedNothing && end.lastTurnPlayedNothing) return {PLAY_MODE_NONE, PlayAction::kNone};
      // When the Master ends, the Student takes the turn, and the reverse happens below. A video
      // sender hands the turn to no one but keeps the mode.
      if (fromMaster) return {PLAY_MODE_REPEAT, PlayAction::kPlayStudent};
      if (end.sender == PlaySender::kStudent) return {PLAY_MODE_REPEAT, PlayAction::kPlayMaster};
      return {PLAY_MODE_REPEAT, PlayAction::kNone};
    case PLAY_MODE_BOTH:
      // Both tracks play at once, so the first real end of either one closes the mode.
      return {PLAY_MODE_NONE, PlayAction::kNone};
    case PLAY_MODE_PLAY_RECORD:
      return {PLAY_MODE_PLAY_RECORD, PlayAction::kNone};
    case PLAY_MODE_MASTER_THEN_STUDENT:
      // This is the second step. After the Master the Student plays, and any end that is not the
      // Master's then ends the mode.
      if (fromMaster) return {PLAY_MODE_MASTER_THEN_STUDENT, PlayAction::kPlayStudent};
      return {PLAY_MODE_NONE, PlayAction::kNone};
    case PLAY_MODE_MASTER_THEN_RECORD:
      // A recording already running is the one this mode wants: toggling would end it.
      if (fromMaster)
        return {PLAY_MODE_MASTER_THEN_RECORD,
                end.studentRecording ? PlayAction::kNone : PlayAction::kRecordStudent};
      return {PLAY_MODE_NONE, PlayAction::kNone};
    default:
      // PLAY_MODE_NONE and any unknown value pass through unchanged.
      return {end.mode, PlayAction::kNone};
  }
}

// The function fills out from index 0 and returns how many entries it set, so a caller reads only
// that many. An unknown code writes nothing and returns 0.
size_t FacesForNotification(WPARAM code, bool studentRecording, FaceChange out[3]) {
  switch (code) {
    case NOTIFY_CHUNK_IDLE:
      out[0] = {IDC_BUTREC, L"BUTREC"};
      out[1] = {IDC_HBUTPLAYREC, L"HBUTPLAYREC"};
      out[2] = {IDC_VBUTPLAYREC, L"VBUTPLAYREC"};
      return 3;
    case NOTIFY_CHUNK_RECORDING:
      out[0] = {IDC_BUTREC, L"BUTRECORDSTOP"};
      out[1] = {IDC_HBUTPLAYREC, L"HBUTPLAYRECSTOP"};
      out[2] = {IDC_VBUTPLAYREC, L"VBUTPLAYRECSTOP"};
      return 3;
    case NOTIFY_PLAY_ENDED:
      out[0] = {IDC_BUTNEXTB, L"BUTNEXTB"};
      return 1;
    case NOTIFY_REC_PAUSED:
      // When nothing is recording, the stem is null, so the pause button reloads the face it
      // already has.
      out[0] = {IDC_BUTPAUSE, studentRecording ? L"BUTPAUSEREC" : nullptr};
      return 1;
    case NOTIFY_TRANSPORT_CHANGED:
      out[0] = {IDC_BUTPAUSE, L"BUTPAUSE"};
      return 1;
    default:
      return 0;
  }
}

const wchar_t* MasterPlayFace(bool videoMode, bool masterPlaying, bool masterPaused) {
  return !videoMode && masterPlaying && !masterPaused ? L"MBUTPAUSE" : L"MBUTPLAY";
}

// Both -1 and 0 show 1, and index 4 shows 5.
int ChunkNumberShown(int studentIndex) { return studentIndex < 0 ? 1 : studentIndex + 1; }

uint32_t ZoomInFramesPerPixel(uint32_t framesPerPixel) {
  // Halving can drop below the minimum: 40 becomes 20 and is clamped up to 32.
  return std::clamp(framesPerPixel / 2, kMinFramesPerPixel, kMaxFramesPerPixel);
}

uint32_t ZoomOutFramesPerPixel(uint32_t framesPerPixel) {
  // The value is doubled in 64 bits so it cannot wrap before the clamp. For example, 6000 doubles
  // to 12000 and is clamped to 8192.
  return static_cast<uint32_t>(
      std::clamp<uint64_t>(uint64_t(framesPerPixel) * 2, kMinFramesPerPixel, kMaxFramesPerPixel));
}

std::wstring ClockText(uint32_t ms) {
  wchar_t text[32];
  // Minutes do not wrap at the hour. 5432100 ms gives 90 min, 32 s and 1 tenth, which prints as
  // "90:32:1".
  swprintf(text, 32, L"%02u:%02u:%01u", ms / 60000, (ms % 60000) / 1000, (ms % 60000 % 1000) / 100);
  return text;
}

uint32_t ChunkLengthMs(uint32_t frames, uint32_t sampleRate) {
  if (!sampleRate) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t(frames) * 1000 / sampleRate, UINT32_MAX));
}

// The division comes before the multiplication by 100, so the value is cut to whole tenths. 70000
// frames at 44100 Hz give 700000/44100 = 15 tenths, which is 1500 ms rather than 1587.
uint32_t PositionClockMs(uint32_t playPosition, uint32_t sampleRate) {
  if (!sampleRate) return 0;
  // In 64 bits: ten times a position of a few hours at 44.1 kHz passes 2^32.
  return static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t(playPosition) * 10 / sampleRate * 100, UINT32_MAX));
}

std::wstring ShownFileName(const wchar_t* path) {
  if (!path || !*path) return L"";
  const wchar_t* slash = wcsrchr(path, L'\\');
  // Only a backslash splits the path. A path that ends in a backslash gives an empty name.
  return slash ? slash + 1 : path;
}
