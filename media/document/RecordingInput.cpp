// The recording input: captured blocks wait until every open stream has delivered, are mixed by
// adding samples, converted to mono 16-bit at 44,100 Hz, scaled by the automatic gain and
// appended to the chunk the recording started in. Also the capture pipe's PCM writes.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "common/Locks.h"
#include "common/LogManager.h"
#include "media/document/SoundDocument.h"

#include <commctrl.h>

using Lock = std::lock_guard<RecursiveMutex>;

namespace {

// One gain for the whole process, 256 = unity; it carries over from block to block and from one
// recording to the next.
std::atomic<int32_t> g_recordingGain{CSoundDocument::kUnityGain};
std::atomic<uint64_t> g_growthCopiedBytes{0};

constexpr wchar_t kDeviceLostText[] =
    L"A recording device was lost, so the recording stopped. Everything recorded until then is kept.";
constexpr wchar_t kTakeAudioLostText[] =
    L"Part of a recording could not be kept: its chunk is no longer there or could not be written.";

constexpr wchar_t kRecordingStoppedText[] =
    L"The recording was stopped: there is no room left to keep more of it. Everything recorded "
    L"until now is kept.";

// Frames of float samples a converted capture block really holds: never more than its stated
// payload or its bytes allow.
uint32_t FloatFrames(const CBufferRecord* record, const BufferBlockHeader* header, uint32_t channels) {
  const uint8_t* payload = CaptureBlockPayload(record);
  const uint8_t* end = record->data->data + record->data->size;
  if (!payload || payload > end || channels == 0) return 0;
  const uint64_t bytes = std::min<uint64_t>(record->payloadBytes, uint64_t(end - payload));
  return uint32_t(std::min<uint64_t>(header->frameCount, bytes / (4ull * channels)));
}

const BufferBlockHeader* ValidCaptureHeader(const CBufferRecord* record) {
  if (!record || !record->data || !record->data->data) return nullptr;
  const BufferBlockHeader* header = CaptureBlockHeader(record);
  if (!header) return nullptr;
  const uint8_t* end = record->data->data + record->data->size;
  if (reinterpret_cast<const uint8_t*>(header) + kBufferHeaderBytes > end) return nullptr;
  return header;
}

// An empty capture block of `frames` frames in the format of `like`; null without memory.
CBufferRecord* NewCaptureBlock(const CBufferRecord* like, uint64_t frames) {
  const BufferBlockHeader* h = CaptureBlockHeader(like);
  const uint64_t bytes = frames * 4 * std::max(h->channels, 1u);
  if (bytes + kCaptureBlockOverhead > CSoundDocument::kMaxChunkBytes) return nullptr;
  CBufferRecord* block = CreateBufferRecord(uint32_t(bytes) + kCaptureBlockOverhead);
  if (!block) return nullptr;
  block->kind = like->kind;
  block->trackIndex = like->trackIndex;
  block->size = uint32_t(bytes) + kCaptureBlockOverhead;
  block->payloadBytes = uint32_t(bytes);
  BufferBlockHeader* out = CaptureBlockHeader(block);
  *out = *h;
  out->frameCount = uint32_t(frames);
  return block;
}

// `count` frames of `record` from frame `from` on, in a new block.
CBufferRecord* SliceCaptureBlock(const CBufferRecord* record, uint32_t from, uint32_t count) {
  CBufferRecord* slice = NewCaptureBlock(record, count);
  if (slice && slice->payloadBytes)
    memcpy(CaptureBlockPayload(slice),
           CaptureBlockPayload(record) + size_t(from) * (slice->payloadBytes / count), slice->payloadBytes);
  return slice;
}

// b's frames after a's, in a new block; null when they differ in format or memory is short.
CBufferRecord* JoinCaptureBlocks(const CBufferRecord* a, const CBufferRecord* b) {
  const BufferBlockHeader* ha = ValidCaptureHeader(a);
  const BufferBlockHeader* hb = ValidCaptureHeader(b);
  if (!ha || !hb || ha->channels != hb->channels || ha->sampleRate != hb->sampleRate) return nullptr;
  const uint32_t channels = std::max(ha->channels, 1u);
  const uint32_t fa = FloatFrames(a, ha, channels), fb = FloatFrames(b, hb, channels);
  CBufferRecord* joined = NewCaptureBlock(a, uint64_t(fa) + fb);
  if (!joined) return nullptr;
  uint8_t* payload = CaptureBlockPayload(joined);
  memcpy(payload, CaptureBlockPayload(a), size_t(fa) * 4 * channels);
  memcpy(payload + size_t(fa) * 4 * channels, CaptureBlockPayload(b), size_t(fb) * 4 * channels);
  return joined;
}

}  // namespace

int32_t CSoundDocument::GetRecordingGain() { return g_recordingGain.load(); }
uint64_t CSoundDocument::GetGrowthCopiedBytes() { return g_growthCopiedBytes.load(); }

size_t CSoundDocument::GetParkedCount() const {
  Lock lock(packetLock);
  size_t n = 0;
  for (const SessionMix& mix : mixes_)
    for (const StreamQueue& q : mix.queues) n += q.pending != nullptr;
  return n;
}

void CSoundDocument::ReleaseMix(SessionMix& mix) {
  for (StreamQueue& q : mix.queues) ReleaseBufferRecord(q.pending);
  mix.queues.clear();
}

void CSoundDocument::ReleaseParked() {
  Lock lock(packetLock);
  for (SessionMix& mix : mixes_) ReleaseMix(mix);
  mixes_.clear();
}

CSoundDocument::SessionMix* CSoundDocument::FindMix(uint32_t session) {
  for (SessionMix& mix : mixes_)
    if (mix.session == session) return &mix;
  return nullptr;
}

void CSoundDocument::OpenSessionMix(uint32_t session) {
  Lock lock(packetLock);
  SessionMix mix;
  mix.session = session;
  mix.streams = std::max(engine ? engine->GetCaptureDeviceCount() : 0u, 1u);
  mix.chunk = recordingChunk;
  mixes_.push_back(std::move(mix));
  // Sessions whose end never came (an engine that sends none) go once enough newer ones exist.
  while (mixes_.size() > kMaxSessionMixes) {
    FlushMix(mixes_.front());
    ReleaseMix(mixes_.front());
    mixes_.erase(mixes_.begin());
  }
}

void CSoundDocument::RetargetMixes(const CChunkInfo* from, CChunkInfo* to) {
  Lock lock(packetLock);
  for (SessionMix& mix : mixes_)
    if (mix.chunk == from) mix.chunk = to;
  if (recordingChunk == from) recordingChunk = to;
}

void CSoundDocument::MixUpTo(SessionMix& mix, uint64_t upTo) {
  if (upTo <= mix.mixed || mix.queues.empty()) return;
  const uint64_t frames = upTo - mix.mixed;
  const uint32_t channels = std::max(mix.channels, 1u);
  StreamQueue* like = nullptr;
  int holding = 0;
  for (StreamQueue& q : mix.queues)
    if (q.pending) {
      like = &q;
      ++holding;
    }
  if (holding == 1 && FloatFrames(like->pending, CaptureBlockHeader(like->pending), channels) == frames) {
    // One stream alone over the whole span (one microphone): its block is the mix.
    CBufferRecord* alone = std::exchange(like->pending, nullptr);
    mix.mixed = upTo;
    ConvertAndAppend(alone, mix.chunk);
    return;
  }
  CBufferRecord* out = like ? NewCaptureBlock(like->pending, frames) : nullptr;
  if (out) memset(CaptureBlockPayload(out), 0, out->payloadBytes);
  float* sum = out ? reinterpret_cast<float*>(CaptureBlockPayload(out)) : nullptr;
  for (StreamQueue& q : mix.queues) {
    if (!q.pending) continue;
    const uint32_t have = FloatFrames(q.pending, CaptureBlockHeader(q.pending), channels);
    const uint32_t take = uint32_t(std::min<uint64_t>(have, frames));
    if (sum) {
      const float* add = reinterpret_cast<const float*>(CaptureBlockPayload(q.pending));
      for (uint64_t k = 0; k < uint64_t(take) * channels; ++k) sum[k] += add[k];
    }
    CBufferRecord* rest = take < have ? SliceCaptureBlock(q.pending, take, have - take) : nullptr;
    if (take < have && !rest) {
      ++droppedBlocks_;
      ReportLostTakeAudio("no memory to keep a stream's frames");
    }
    ReleaseBufferRecord(q.pending);
    q.pending = rest;
  }
  mix.mixed = upTo;
  if (!out) {
    ++droppedBlocks_;
    ReportLostTakeAudio("no memory to mix the streams");
    return;
  }
  ConvertAndAppend(out, mix.chunk);
}

void CSoundDocument::FlushMix(SessionMix& mix) {
  uint64_t end = mix.mixed;
  for (const StreamQueue& q : mix.queues) end = std::max(end, q.end);
  MixUpTo(mix, end);
  // Whatever a stream sends next starts where the session stands now.
  for (StreamQueue& q : mix.queues) q.end = std::max(q.end, mix.mixed);
}

void CSoundDocument::PlaceBlock(SessionMix& mix, CBufferRecord* record) {
  const BufferBlockHeader* header = CaptureBlockHeader(record);
  const uint32_t channels = std::max(header->channels, 1u);
  if (mix.channels == 0) {
    mix.channels = channels;
    mix.rate = header->sampleRate ? header->sampleRate : 44100;
  }
  if (channels != mix.channels || (header->sampleRate && header->sampleRate != mix.rate)) {
    // Another format cannot be mixed with the others: what waits goes first, then this alone.
    FlushMix(mix);
    ConvertAndAppend(record, mix.chunk);
    return;
  }
  const uint32_t key = header->sourceKey;
  auto it = std::find_if(mix.queues.begin(), mix.queues.end(),
                         [key](const StreamQueue& q) { return q.key == key; });
  if (it == mix.queues.end()) {
    StreamQueue q;
    q.key = key;
    q.end = mix.mixed;
    mix.queues.push_back(q);
    it = mix.queues.end() - 1;
  }
  StreamQueue& q = *it;
  uint32_t frames = FloatFrames(record, header, channels);
  uint32_t skip = 0;
  if (q.end < mix.mixed) {
    const uint64_t behind = mix.mixed - q.end;
    if (behind > uint64_t(kStreamResyncSeconds) * mix.rate) {
      q.end = mix.mixed;
    } else {
      // These frames are of a time the others were already mixed for without them.
      skip = uint32_t(std::min<uint64_t>(behind, frames));
      PostLogLinef(LOG_WAVE_MANAGER, "Captured stream %u late: %u frames of a mixed time left out", key,
                   skip);
    }
  }
  q.end += frames;
  CBufferRecord* part = record;
  if (skip == frames) {
    ReleaseBufferRecord(record);
    part = nullptr;
  } else if (skip) {
    part = SliceCaptureBlock(record, skip, frames - skip);
    ReleaseBufferRecord(record);
  }
  if (part && q.pending) {
    CBufferRecord* joined = JoinCaptureBlocks(q.pending, part);
    if (!joined) {
      // Cannot be held together: what waits is mixed now, and this waits in its place.
      const uint32_t partFrames = FloatFrames(part, CaptureBlockHeader(part), channels);
      q.end -= partFrames;
      FlushMix(mix);
      q.end = mix.mixed + partFrames;
    } else {
      ReleaseBufferRecord(q.pending);
      ReleaseBufferRecord(part);
      part = joined;
    }
  }
  if (part) {
    ReleaseBufferRecord(q.pending);
    q.pending = part;
  } else if (skip != frames) {
    ++droppedBlocks_;
    ReportLostTakeAudio("no memory to keep a stream's frames");
  }

  // Mixed as far as every stream of the session has delivered; a stream far ahead of a silent one
  // does not wait for it longer than the lead allows (after the engine closed a stream, not long:
  // its last blocks may still be on their way, but no more will come).
  uint64_t ready = mix.mixed, furthest = mix.mixed;
  if (mix.queues.size() >= mix.streams) {
    ready = UINT64_MAX;
    for (const StreamQueue& s : mix.queues) ready = std::min(ready, s.end);
  }
  for (const StreamQueue& s : mix.queues) furthest = std::max(furthest, s.end);
  const uint64_t lead = mix.streamLost ? uint64_t(mix.rate) * kLostStreamLeadMs / 1000
                                       : uint64_t(kStreamLeadSeconds) * mix.rate;
  if (furthest > mix.mixed + lead) ready = std::max(ready, furthest - lead);
  MixUpTo(mix, ready);
}

void CSoundDocument::OnCaptureEnd(uint32_t session) {
  bool report = false;
  bool lost = false;
  {
    Lock lock(packetLock);
    // The engine ended the streams of the take that records now: a device of it was lost.
    lost = session != 0 && recording && streamsRunning_ && session == captureSession_;
    if (session == 0) session = captureSession_;
    endedSession_ = session;
    // Everything of this session and of those before it has come: the rest of each is mixed now.
    for (size_t i = 0; i < mixes_.size();) {
      SessionMix& mix = mixes_[i];
      const bool older = int32_t(mix.session - session) < 0;
      if (mix.session != session && !older) {
        ++i;
        continue;
      }
      FlushMix(mix);
      if (mix.session == captureSession_ && streamsRunning_) {
        ++i;  // still running (a stream came back): later blocks go on in it
        continue;
      }
      ReleaseMix(mix);
      mixes_.erase(mixes_.begin() + ptrdiff_t(i));
    }
    if (draining_ && session == drainSession_) CompleteTake("complete");
    if (lost) EndLostTake();
    report = std::exchange(reportAppendFailure_, false);
  }
  if (report) Report(kRecordingStoppedText);
  if (lost) {
    auto told = engine ? engine->TakeFailureText() : std::pair<std::wstring, std::wstring>{};
    if (told.first.empty()) told.first = kDeviceLostText;
    Report(told.first.c_str(), told.second.empty() ? nullptr : told.second.c_str());
  }
}

void CSoundDocument::EndLostTake() {
  PostLogLine(LOG_WAVE_MANAGER, "Recording stopped: a recording device was lost");
  streamsRunning_ = false;
  recording = false;
  paused = false;
  RedrawWaveform(0, framesPerPixel);
  Notify(NOTIFY_TRANSPORT_CHANGED);
  Notify(NOTIFY_CHUNK_IDLE);
}

void CSoundDocument::OnSoundIn(CBufferRecord* record) {
  if (!record) {
    // End of a recording: what waits for a stream that has stopped is appended now.
    OnCaptureEnd(0);
    return;
  }
  bool report = false;
  {
    Lock lock(packetLock);
    TakeCapturedBlock(record);
    report = std::exchange(reportAppendFailure_, false);
  }
  // Told outside the lock: a box may stay up for long.
  if (report) Report(kRecordingStoppedText);
}

void CSoundDocument::TakeCapturedBlock(CBufferRecord* record) {
  const BufferBlockHeader* header = ValidCaptureHeader(record);
  if (!header) {
    ReleaseBufferRecord(record);
    return;
  }
  // Blocks without a session are of the streams started last.
  const uint32_t session = header->streamValue ? header->streamValue : captureSession_.load();
  SessionMix* mix = FindMix(session);
  if (!mix || !mix->chunk) {
    // Its take's chunk was emptied or removed (or the take is long over): nowhere to go.
    const uint32_t n = ++droppedBlocks_;
    PostLogLinef(LOG_WAVE_MANAGER, "Captured block of a take without its chunk dropped (%u so far)", n);
    ReleaseBufferRecord(record);
    return;
  }
  // The engine delivers in order: a block of a newer session means the older ones are complete
  // but for their end marker, and what they hold goes into the take first.
  for (SessionMix& older : mixes_) {
    if (&older == mix) break;
    FlushMix(older);
  }
  // A stream of the running session closed (a device was lost): the rest mixes without it.
  const bool running = session == captureSession_ && streamsRunning_;
  const uint32_t open = engine ? engine->GetCaptureDeviceCount() : 0;
  // The lost one may still have blocks on their way: the others wait for it, but not for long.
  if (running && open >= 1 && open < mix->streams) mix->streamLost = true;
  PlaceBlock(*mix, record);
}

void CSoundDocument::ConvertAndAppend(CBufferRecord* mixed, CChunkInfo* chunk) {
  const BufferBlockHeader* header = ValidCaptureHeader(mixed);
  const int channels = header ? int(header->channels ? header->channels : 1) : 1;
  const int rate = header && header->sampleRate ? int(header->sampleRate) : 44100;
  const uint32_t frames = header ? FloatFrames(mixed, header, uint32_t(channels)) : 0;
  if (frames == 0 || channels > 8) {  // empty blocks come at every stop
    ReleaseBufferRecord(mixed);
    return;
  }
  if (!converter || channels != converterChannels || rate != converterRate) {
    // The engine normally delivers mono at 44,100 Hz; anything else is mixed down and resampled.
    swr_free(&converter);
    AVChannelLayout in = {}, out = AV_CHANNEL_LAYOUT_MONO;
    av_channel_layout_default(&in, channels);
    if (swr_alloc_set_opts2(&converter, &out, AV_SAMPLE_FMT_S16, 44100, &in, AV_SAMPLE_FMT_FLT, rate, 0,
                            nullptr) < 0 ||
        swr_init(converter) < 0)
      swr_free(&converter);
    converterChannels = channels;
    converterRate = rate;
    if (!converter) {
      ReleaseBufferRecord(mixed);
      return;
    }
  }

  const int outFrames =
      int(av_rescale_rnd(swr_get_delay(converter, rate) + frames, 44100, rate, AV_ROUND_UP));
  uint8_t* output = nullptr;
  CBufferRecord* converted = nullptr;
  if (outFrames > 0 && av_samples_alloc(&output, nullptr, 1, outFrames, AV_SAMPLE_FMT_S16, 0) >= 0) {
    const uint8_t* input = CaptureBlockPayload(mixed);
    const int got = swr_convert(converter, &output, outFrames, &input, int(frames));
    if (got > 0 && (converted = CreateBufferRecord(2u * uint32_t(got) + kCaptureBlockOverhead)) != nullptr) {
      converted->payloadBytes = 2u * uint32_t(got);
      CaptureBlockHeader(converted)->frameCount = uint32_t(got);
      memcpy(CaptureBlockPayload(converted), output, converted->payloadBytes);
    } else if (got < 0) {
      PostLogLine(LOG_WAVE_MANAGER, "Recording: sample conversion failed");
    }
    av_freep(&output);
  }
  ReleaseBufferRecord(mixed);
  if (converted) AppendToChunk(converted, chunk);
}

// A growing chunk lives in a region of address space reserved for as much as a chunk may hold;
// memory is committed in steps as it fills, so the PCM is never copied while a take grows and
// never needs a second block of its size. A region too small for the next step (reserved while
// address space was short, or a malloc'd buffer that starts to grow) is replaced once by a larger
// one.
bool CSoundDocument::GrowChunk(CChunkInfo* chunk, uint64_t needed) {
  if (needed > kMaxChunkBytes) return false;
  if (chunk->capacity >= needed && (chunk->buffer || needed == 0)) return true;
  const uint64_t commit =
      std::min<uint64_t>((needed + kGrowStep - 1) / kGrowStep * kGrowStep, kMaxChunkBytes);
  if (chunk->buffer && chunk->reservedBytes >= commit) {
    if (!VirtualAlloc(chunk->buffer + chunk->capacity, size_t(commit - chunk->capacity), MEM_COMMIT,
                      PAGE_READWRITE))
      return false;
    chunk->capacity = uint32_t(commit);
    return true;
  }
  uint64_t reserve = std::max<uint64_t>(kMaxChunkBytes, commit);
  void* region = nullptr;
  while (!(region = VirtualAlloc(nullptr, size_t(reserve), MEM_RESERVE, PAGE_NOACCESS)) && reserve > commit)
    reserve = std::max<uint64_t>(reserve / 2, commit);
  if (!region) return false;
  if (!VirtualAlloc(region, size_t(commit), MEM_COMMIT, PAGE_READWRITE)) {
    VirtualFree(region, 0, MEM_RELEASE);
    return false;
  }
  auto* bytes = static_cast<uint8_t*>(region);
  const uint32_t keep = std::min(chunk->used, chunk->capacity);
  if (chunk->buffer && keep) {
    memcpy(bytes, chunk->buffer, keep);
    g_growthCopiedBytes += keep;
  }
  const uint32_t used = chunk->used;
  FreeChunkBuffer(chunk);
  chunk->buffer = bytes;
  chunk->used = used;
  chunk->capacity = uint32_t(commit);
  chunk->reservedBytes = uint32_t(reserve);
  return true;
}

void CSoundDocument::StopRecordingOnFailure(const char* why) {
  const uint32_t n = ++droppedBlocks_;
  char line[192];
  const CChunkInfo* chunk = recordingChunk;
  snprintf(line, sizeof line, "Recorded block dropped: %s (%u frames kept, %u blocks dropped so far)", why,
           chunk ? chunk->frames : 0u, n);
  PostLogLine(LOG_WAVE_MANAGER, line);
  if (!recording || appendFailed_) return;
  appendFailed_ = true;
  PostLogLine(LOG_WAVE_MANAGER, "Recording stopped: the take cannot grow any more");
  EndTake();
  recording = false;
  paused = false;
  Notify(NOTIFY_TRANSPORT_CHANGED);
  Notify(NOTIFY_CHUNK_IDLE);
  reportAppendFailure_ = true;
}

void CSoundDocument::ReportLostTakeAudio(const char* why) {
  PostLogLinef(LOG_WAVE_MANAGER, "Part of a take lost: %s (%u blocks dropped so far)", why,
               droppedBlocks_.load());
  Report(kTakeAudioLostText);
  Notify(NOTIFY_PROGRESS);  // the dialog shows the report when it hears from the track
}

void CSoundDocument::AppendWithGain(CBufferRecord* record) { AppendToChunk(record, recordingChunk); }

void CSoundDocument::AppendToChunk(CBufferRecord* record, CChunkInfo* chunk) {
  Lock lock(packetLock);
  const BufferBlockHeader* header = ValidCaptureHeader(record);
  if (!chunk || !header) {
    if (header) {
      const uint32_t n = ++droppedBlocks_;
      PostLogLinef(LOG_WAVE_MANAGER, "Captured block dropped: its take has no chunk (%u so far)", n);
    }
    ReleaseBufferRecord(record);
    return;
  }
  const bool current = chunk == GetCurrentChunk();
  const uint8_t* end = record->data->data + record->data->size;
  const uint8_t* payload = CaptureBlockPayload(record);
  uint32_t bytes = uint32_t(std::min<uint64_t>(record->payloadBytes, uint64_t(end - payload)));
  bytes &= ~1u;
  EnsureSoundFormat();
  // The chunk's sound is in its file (saved and freed when another chunk was selected, or split
  // off): the block goes there, behind it.
  const bool away = !chunk->buffer && chunk->fileName[0] && (!current || chunk->frames > 0);
  if (!away && !GrowChunk(chunk, uint64_t(chunk->used) + bytes)) {
    ReleaseBufferRecord(record);
    const char* why =
        uint64_t(chunk->used) + bytes > kMaxChunkBytes ? "the chunk is full" : "no memory to grow the chunk";
    if (chunk == recordingChunk && recording)
      StopRecordingOnFailure(why);
    else {
      ++droppedBlocks_;
      ReportLostTakeAudio(why);
    }
    return;
  }

  int16_t* samples = reinterpret_cast<int16_t*>(CaptureBlockPayload(record));
  const uint32_t count = bytes / 2;
  int32_t peak = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t s = samples[i];
    if (s != -32768) peak = std::max(peak, s < 0 ? -s : s);  // |-32768| does not fit 16 bits
  }
  int32_t gain = g_recordingGain;
  const int32_t target = peak > 0 ? 7864080 / peak : gain;
  gain = target > gain ? gain + (target - gain) / 2 : target;
  if (gain > kMaxGain) gain = kMaxGain;
  g_recordingGain = gain;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t v = (int32_t(samples[i]) * gain) >> 8;
    samples[i] = int16_t(std::clamp(v, -32768, 32767));
  }
  // A block that comes after a save (a take closed before its end arrived) changes the track again.
  modified = 1;

  if (away) {
    if (AppendAway(chunk, samples, bytes)) {
      chunk->frames += count;
    } else {
      ++droppedBlocks_;
      ReportLostTakeAudio("its chunk's file could not be written");
    }
    ReleaseBufferRecord(record);
    return;
  }
  memcpy(chunk->buffer + chunk->used, samples, bytes);
  chunk->used += bytes;
  chunk->frames += count;
  ReleaseBufferRecord(record);
  if (!current) return;
  if (playing) {
    // Played while its tail still came in: the playback keeps its place, the bar its chunk's length.
    SetPositionBarRange(chunk->frames);
    return;
  }
  playPosition += bytes / BlockAlign();
  SetPositionBarRange(playPosition);
  SetPositionBarPos(playPosition);

  framesPerPixel = 128;
  const int64_t limit = MulDiv(viewWidth, 4, 5);
  int64_t start = 0;
  if (int64_t(playPosition) / 128 > limit) start = std::max<int64_t>(0, int64_t(chunk->frames) - 128 * limit);
  RedrawWaveform(uint32_t(start), 128);
}

bool CSoundDocument::AppendAway(CChunkInfo* chunk, const int16_t* samples, uint32_t bytes) {
  if (!chunk->fileName[0]) return false;
  // A chunk made by a jump has no file until something is written to it.
  HANDLE file = CreateFileW(ChunkPath(chunk).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // At the chunk's own end: whatever the file holds beyond it is not the chunk's.
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(chunk->frames) * std::max<LONGLONG>(BlockAlign(), 1);
  DWORD written = 0;
  const bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
                  WriteFile(file, samples, bytes, &written, nullptr) && written == bytes &&
                  SetEndOfFile(file);
  // A part written is cut off again: the file holds the chunk and nothing else.
  if (!ok && SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) SetEndOfFile(file);
  CloseHandle(file);
  return ok;
}

void CSoundDocument::WriteChunkPcm(uint32_t sampleOffset, uint32_t byteCount, const void* data) {
  Lock lock(packetLock);
  CChunkInfo* chunk = GetCurrentChunk();
  if (!chunk || (byteCount && !data)) return;
  EnsureSoundFormat();
  const uint64_t bytesPerSample = wavHeader.bitsPerSample / 8;
  const uint64_t offset = uint64_t(sampleOffset) * bytesPerSample;
  const uint64_t end = offset + byteCount;
  if (end > kMaxChunkBytes) {
    PostLogLine(LOG_WAVE_MANAGER, "Pipe audio ignored: offset out of range");
    return;
  }
  // Everything that can refuse the write is checked before the chunk changes: a chunk of the
  // loaded file keeps its source frames until the audio has a place to go.
  const bool fromSource = chunk->fileName[0] == 0;
  if (fromSource && sampleOffset != 0 && !LoadChunk(currentChunk)) {
    PostLogLine(LOG_WAVE_MANAGER, "Pipe audio ignored: the chunk could not be read");
    return;
  }
  CChunkInfo fresh;  // a restart is written into a new buffer, the old one goes after
  CChunkInfo* target = sampleOffset == 0 ? &fresh : chunk;
  if (!GrowChunk(target, end)) {
    PostLogLine(LOG_WAVE_MANAGER, "Pipe audio ignored: no memory");
    return;
  }
  // Audio from the pipe replaces what the chunk held; a chunk of the loaded file gets a file of its
  // own, or the audio would be dropped when another chunk is selected.
  if (fromSource && !AssignChunkFile(chunk)) {
    FreeChunkBuffer(&fresh);
    PostLogLine(LOG_WAVE_MANAGER, "Pipe audio ignored: no chunk file");
    return;
  }
  if (sampleOffset == 0) {
    EmptyChunk(chunk);
    std::swap(chunk->buffer, fresh.buffer);
    std::swap(chunk->capacity, fresh.capacity);
    std::swap(chunk->reservedBytes, fresh.reservedBytes);
  }
  if (chunk->used < offset) memset(chunk->buffer + chunk->used, 0, size_t(offset - chunk->used));
  if (byteCount) memcpy(chunk->buffer + offset, data, byteCount);
  chunk->used = uint32_t(end);
  chunk->frames = chunk->used / BlockAlign();
  ++outsideAudioWrites;
  framesPerPixel = 128;
  RedrawWaveform(0, 128);
}
