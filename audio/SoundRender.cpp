// Playback through XAudio2: render devices, PlayBlock and the voice callback.
//
// Wine's (and XAudio2's) GetState, SubmitSourceBuffer and DestroyVoice wait while OnBufferEnd
// runs, so OnBufferEnd never takes the render lock: the pending count is interlocked, the list of
// queued blocks has its own lock that is never held across an XAudio2 call, and voices are
// destroyed after the render lock is released.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "audio/EngineInternal.h"
#include "audio/SoundWorksImpl.h"
#include "common/Locks.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

using namespace engine;

namespace {

using PFN_XAudio2CreateExport = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR);

// Loads the XAudio2 library on the first call only and looks up its create export by ordinal; the
// static initialisers run once, and every later call reuses the function or the recorded load
// error.
HRESULT WINAPI LoadedXAudio2Create(IXAudio2** out, UINT32 flags, XAUDIO2_PROCESSOR processor) {
  static DWORD loadError = 0;
  static PFN_XAudio2CreateExport create = [] {
    HMODULE module = LoadLibraryW(L"XAudio2_9Redist.dll");
    FARPROC proc = module ? GetProcAddress(module, MAKEINTRESOURCEA(1)) : nullptr;
    if (!proc) loadError = GetLastError();
    return reinterpret_cast<PFN_XAudio2CreateExport>(reinterpret_cast<void*>(proc));
  }();
  // A failure reports its Win32 error code, or module-not-found when none was recorded.
  if (!create) return HRESULT_FROM_WIN32(loadError ? loadError : ERROR_MOD_NOT_FOUND);
  return create(out, flags, processor);
}

// Hex digits of the HRESULT with no prefix, for log lines.
std::wstring Hex(HRESULT hr, bool upper) {
  wchar_t text[16];
  swprintf(text, 16, upper ? L"%lX" : L"%lx", static_cast<unsigned long>(hr));
  return text;
}

// Accepts a block header only within the engine's play limits; PreparePlayBuffer plays encoding 0
// as PCM and decodes encoding 1 as MP3.
bool ValidPlayFormat(const BufferBlockHeader& h) {
  return h.channels >= 1 && h.channels <= kMaxPlayChannels && h.sampleRate >= kMinPlayRate &&
         h.sampleRate <= kMaxPlayRate &&
         (h.bitsPerSample == 8 || h.bitsPerSample == 16 || h.bitsPerSample == 24 || h.bitsPerSample == 32) &&
         (h.encoding == 0 || h.encoding == 1);
}

// The speakers of the usual layouts of 3 to 8 channels (front left, front right, centre, LFE,
// back left, back right, ...); other counts name none and leave the mapping to XAudio2.
DWORD DefaultChannelMask(uint32_t channels) {
  static const DWORD masks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  return channels < sizeof masks / sizeof masks[0] ? masks[channels] : 0;
}

// A voice of more than two channels is described with WAVEFORMATEXTENSIBLE, as XAudio2 wants it.
WAVEFORMATEXTENSIBLE VoiceFormat(const WAVEFORMATEX& f) {
  static const GUID kPcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  static const GUID kFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  WAVEFORMATEXTENSIBLE x = {};
  x.Format = f;
  if (f.nChannels <= 2) return x;
  x.SubFormat = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? kFloat : kPcm;
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  // Twenty-two bytes: the size of the extensible fields that follow the base structure.
  x.Format.cbSize = sizeof x - sizeof x.Format;
  // Valid bits equal the container size, so 24-bit samples stay packed in three bytes.
  x.Samples.wValidBitsPerSample = f.wBitsPerSample;
  x.dwChannelMask = DefaultChannelMask(f.nChannels);
  return x;
}

// Every new play context gets an MP3 decoder, frame and packet, whatever the block's encoding. A
// decoder that fails to open is logged and left in place; DecodeMp3Block checks avcodec_is_open
// before using it.
void PrepareDecoder(CStreamContext* context, const BufferBlockHeader& h, CSoundWorksWAS* engine) {
  context->decoder = avcodec_find_decoder(AV_CODEC_ID_MP3);
  context->codecContext = avcodec_alloc_context3(context->decoder);
  if (context->codecContext) {
    uint32_t rate = h.sampleRate;
    // 192000 becomes 48000, 88200 becomes 44100 and 96000 becomes 48000; rates at or below 48000
    // are kept.
    if (rate > 96000)
      rate /= 4;
    else if (rate > 48000)
      rate /= 2;
    // At most stereo, at 64000 bit/s per channel.
    const int channels = int(std::min<uint32_t>(h.channels, 2));
    context->codecContext->sample_rate = int(rate);
    av_channel_layout_default(&context->codecContext->ch_layout, channels);
    context->codecContext->bit_rate = channels * 64000;
    context->codecContext->sample_fmt = AV_SAMPLE_FMT_S16P;
    int error = avcodec_open2(context->codecContext, context->decoder, nullptr);
    if (error < 0) engine->LogAvError("avcodec_open2 error: ", error);
  }
  context->frame = av_frame_alloc();
  context->packet = av_packet_alloc();
}

// One decoded sample, as the stream's sample type (8/16/24-bit integer or 32-bit float).
void StoreSample(uint8_t* out, uint32_t bits, const uint8_t* plane, int index, AVSampleFormat format) {
  // Unknown sample types give silence; planar types are read like their packed form because the
  // caller passes an index into one plane.
  float value = 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_S16:
      value = reinterpret_cast<const int16_t*>(plane)[index] / 32768.0f;
      break;
    case AV_SAMPLE_FMT_S32:
      value = float(reinterpret_cast<const int32_t*>(plane)[index] / 2147483648.0);
      break;
    case AV_SAMPLE_FMT_FLT:
      value = reinterpret_cast<const float*>(plane)[index];
      break;
    default:
      break;
  }
  // Float output is copied unclamped; integer output is clamped to [-1, 1] first.
  if (bits == 32) {
    memcpy(out, &value, 4);
    return;
  }
  value = std::clamp(value, -1.0f, 1.0f);
  // Unsigned 8-bit is centred on 128: -1 gives 1 and 1 gives 255.
  if (bits == 8) {
    *out = uint8_t(128 + std::lround(value * 127.0f));
  } else if (bits == 24) {
    // 0.5 gives lround(4194303.5) = 4194304, stored low byte first.
    const int32_t s = int32_t(std::lround(value * 8388607.0f));
    out[0] = uint8_t(s);
    out[1] = uint8_t(s >> 8);
    out[2] = uint8_t(s >> 16);
  } else {
    const int16_t s = int16_t(std::lround(value * 32767.0f));
    memcpy(out, &s, 2);
  }
}

// Decodes an MP3 block into a new record laid out as a play block (header bytes not written).
CBufferRecord* DecodeMp3Block(CSoundWorksWAS* engine, CStreamContext* context, const CBufferRecord* record,
                              const BufferBlockHeader& h) {
  // The output is sized for the header's frame count at the stream's sample width; decoded frames
  // beyond that are dropped.
  const uint32_t bytesPerSample = context->format.wBitsPerSample / 8;
  const uint64_t capacity64 = uint64_t(bytesPerSample) * h.frameCount * h.channels;
  // Blocks needing more than 64 MiB are refused with null.
  if (capacity64 > 64u * 1024 * 1024) return nullptr;
  const uint32_t capacity = uint32_t(capacity64);
  CBufferRecord* output = CreateBufferRecord(capacity + kBufferHeaderBytes);
  if (!output) return nullptr;
  uint32_t written = 0;
  if (context->codecContext && context->frame && context->packet && avcodec_is_open(context->codecContext)) {
    av_frame_unref(context->frame);
    av_packet_unref(context->packet);
    // The packet borrows the block's payload without copying it, and is cleared after sending so
    // it does not keep pointing into the caller's record.
    context->packet->data = record->data->data + kBufferHeaderBytes;
    context->packet->size = int(record->size - kBufferHeaderBytes);
    int error = 0;
    if (context->packet->size > 0) {
      error = avcodec_send_packet(context->codecContext, context->packet);
      if (error < 0) engine->LogAvError("avcodec_send_packet error: ", error);
    }
    context->packet->data = nullptr;
    context->packet->size = 0;
    if (error >= 0) {
      uint8_t* base = output->data->data + kBufferHeaderBytes;
      const uint32_t frameBytes = bytesPerSample * h.channels;
      // Receives every frame this packet produced; the decoder keeps its state between blocks of
      // the same context.
      for (;;) {
        error = avcodec_receive_frame(context->codecContext, context->frame);
        if (error < 0) break;
        AVFrame* f = context->frame;
        const bool planar = av_sample_fmt_is_planar(AVSampleFormat(f->format));
        const int srcChannels = f->ch_layout.nb_channels;
        for (int i = 0; i < f->nb_samples && written + frameBytes <= capacity; ++i) {
          for (uint32_t c = 0; c < h.channels; ++c) {
            // Channels past the decoded count repeat the last decoded one: a mono frame in a
            // stereo block fills both channels from channel 0.
            const int sc = std::min<int>(int(c), srcChannels - 1);
            const uint8_t* plane = planar ? f->extended_data[sc] : f->extended_data[0];
            // Planar frames index each channel's plane by sample; packed frames are interleaved,
            // at i × srcChannels + sc.
            const int index = planar ? i : i * srcChannels + sc;
            StoreSample(base + written + c * bytesPerSample, context->format.wBitsPerSample, plane, index,
                        AVSampleFormat(f->format));
          }
          written += frameBytes;
        }
        av_frame_unref(f);
      }
      // EAGAIN (more input needed) and EOF end the drain normally; any other error is logged.
      if (error != AVERROR(EAGAIN) && error != AVERROR_EOF)
        engine->LogAvError("avcodec_receive_frame error: ", error);
    }
  }
  // The record's size counts only the bytes written, which can be fewer than the capacity, or
  // none.
  output->size = written + kBufferHeaderBytes;
  return output;
}

}  // namespace

// XAudio2 calls this on its own thread with the queued record as context. It unlists the record,
// lowers its voice's pending count and feeds the render clock, then passes audio records on to the
// target thread, which owns them from then on.
void StreamingVoiceCallback::OnBufferEnd(void* context) {
  auto* record = static_cast<CBufferRecord*>(context);
  if (!record) return;
  if (engine) engine->ForgetQueuedBlock(record);
  if (record->pendingCounter) {
    const LONG left = InterlockedDecrement(record->pendingCounter);
    if (engine) engine->NoteBufferEnd(record, left);
  }
  // Decoded MP3 blocks belong to no track: nobody would claim them.
  if (record->kind != kBufferKindAudio ||
      !PostThreadMessageW(target.threadId, target.message, reinterpret_cast<WPARAM>(record), 0))
    ReleaseBufferRecord(record);
}

// Removes one entry for the record under the list's own lock, never the render lock, as
// OnBufferEnd needs; a record not in the list is ignored.
void CSoundWorksWAS::ForgetQueuedBlock(CBufferRecord* record) {
  EnterCriticalSection(&queuedLock_);
  auto it = std::find(queued_.begin(), queued_.end(), record);
  if (it != queued_.end()) queued_.erase(it);
  LeaveCriticalSection(&queuedLock_);
}

namespace {
// Splitting the counter into whole seconds and remainder keeps the multiplication by 1000000 from
// overflowing 64 bits for large counter readings.
int64_t NowMicros() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return int64_t(now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency);
}
}  // namespace

// Finds, or adds on first sight, the feed of a voice by the address of its pending counter; called
// with queuedLock_ held, as NoteBufferEnd and SubmitPlayBuffer do.
CSoundWorksWAS::VoiceFeed& CSoundWorksWAS::FeedOf(const volatile LONG* pendingCounter) {
  for (VoiceFeed& feed : feeds_)
    if (feed.counter == pendingCounter) return feed;
  feeds_.push_back(VoiceFeed{pendingCounter});
  return feeds_.back();
}

void CSoundWorksWAS::NoteBufferEnd(const CBufferRecord* record, LONG stillQueued) {
  // Counts buffer ends by how many blocks were still queued, with 3 or more in the last bucket.
  ++bufferEndsByQueued[std::clamp<LONG>(stillQueued, 0, 3)];
  // The block's length from its header; decoded MP3 blocks carry none and do not run the clock.
  int64_t blockMicros = -1;
  if (record->kind == kBufferKindAudio && record->data && record->size > kBufferHeaderBytes &&
      record->data->size >= kBufferHeaderBytes) {
    const BufferBlockHeader* h = PlayBlockHeader(record);
    const uint32_t frameBytes = h->bitsPerSample / 8 * h->channels;
    if (frameBytes && h->sampleRate && h->encoding == 0)
      blockMicros = int64_t(record->size - kBufferHeaderBytes) / frameBytes * 1000000 / h->sampleRate;
  }
  const int64_t now = NowMicros();
  EnterCriticalSection(&queuedLock_);
  VoiceFeed& feed = FeedOf(record->pendingCounter);
  // A block without a length stops the clock until the next measurable block starts it again.
  if (blockMicros < 0) {
    feed.firstEnd = 0;
  } else if (feed.firstEnd == 0) {
    feed.firstEnd = now;
    feed.endedAfterFirst = 0;
  } else {
    // Lateness is the time since the first end minus the audio ended since then: with 10000 µs
    // blocks, a second end 12000 µs after the first is 2000 µs behind. renderBehindMicros keeps
    // the largest value seen.
    feed.endedAfterFirst += blockMicros;
    const int64_t behind = now - feed.firstEnd - feed.endedAfterFirst;
    if (behind > renderBehindMicros) renderBehindMicros = behind;
    renderLastBehindMicros = behind;
  }
  if (stillQueued <= 0) {
    feed.emptySince = now;
    feed.firstEnd = 0;  // the gap is counted apart; the clock starts again with the next block
  }
  LeaveCriticalSection(&queuedLock_);
}

// SubmitPlayBuffer calls this under queuedLock_ to close an empty spell that NoteBufferEnd opened;
// the spell is counted only when the voice had already started, otherwise it is just cleared.
void CSoundWorksWAS::NoteVoiceFedAgain(const volatile LONG* pendingCounter, bool started) {
  VoiceFeed& feed = FeedOf(pendingCounter);
  if (feed.emptySince == 0) return;
  if (started) {
    ++voiceRanEmpty;
    voiceEmptyMicros += uint64_t(std::max<int64_t>(NowMicros() - feed.emptySince, 0));
  }
  feed.emptySince = 0;
}

// True only for an endpoint whose state is active and which does not report a non-render data
// flow; if the flow cannot be read, the state alone decides.
bool CSoundWorksWAS::IsActiveRenderEndpoint(const std::wstring& id) {
  IMMDeviceEnumerator* enumerator = Enumerator();
  if (!enumerator) return false;
  IMMDevice* device = nullptr;
  if (FAILED(enumerator->GetDevice(id.c_str(), &device)) || !device) return false;
  DWORD state = 0;
  bool active = SUCCEEDED(device->GetState(&state)) && state == DEVICE_STATE_ACTIVE;
  IMMEndpoint* endpoint = nullptr;
  if (active &&
      SUCCEEDED(device->QueryInterface(__uuidof(IMMEndpoint), reinterpret_cast<void**>(&endpoint))) &&
      endpoint) {
    EDataFlow flow = eRender;
    if (SUCCEEDED(endpoint->GetDataFlow(&flow)) && flow != eRender) active = false;
    endpoint->Release();
  }
  device->Release();
  return active;
}

bool CSoundWorksWAS::OpenRenderOutput(CAudioDevice* device) {
  // g_pfnXAudio2Create, when set, is used instead of the library loaded by LoadedXAudio2Create.
  PFN_XAudio2Create create = g_pfnXAudio2Create ? g_pfnXAudio2Create : LoadedXAudio2Create;
  HRESULT hr = create(&device->xaudio2, 0, XAUDIO2_DEFAULT_PROCESSOR);
  if (FAILED(hr) || !device->xaudio2) {
    device->xaudio2 = nullptr;
    Log("Error initializing XAudio2. Check your DirectX installation.");
    LogWide(Hex(hr, false));
    return false;
  }
  // Without an audio server a mastering voice on a missing endpoint crashes Wine's XAudio2.
  hr = E_FAIL;
  if (IsActiveRenderEndpoint(device->id))
    hr = device->xaudio2->CreateMasteringVoice(&device->masteringVoice, 0, 0, 0, device->id.c_str(), nullptr,
                                               AudioCategory_GameEffects);
  if (SUCCEEDED(hr) && device->masteringVoice) {
    LogWithName("Starting:", device->friendlyName);
    return true;
  }
  // The failure is stored for TakeFailureText instead of being shown; the device stays without a
  // mastering voice, which StartRender and OpenPlayContext check.
  device->masteringVoice = nullptr;
  // No box here: it would run a message loop under the render lock, with this device half made.
  {
    std::lock_guard<Mutex> lock(failureLock_);
    failure_ = {L"Could not create XAudio device. Check your app settings.", L"Attention"};
  }
  Log("Could not create XAudio device. Check your app settings.");
  return false;
}

// Hands out the stored failure text and leaves it empty, so each failure is taken once.
std::pair<std::wstring, std::wstring> CSoundWorksWAS::TakeFailureText() {
  std::lock_guard<Mutex> lock(failureLock_);
  return std::exchange(failure_, {});
}

// A true result from the open call means the device was opened now; otherwise it may already be
// open.
bool CSoundWorksWAS::StartRender(std::wstring id, int32_t streamIndex) {
  std::lock_guard<RecursiveMutex> lock(renderLock);
  if (OpenOrCloseDevice(true, false, id, streamIndex)) return true;
  // Already open: usable when its mastering voice exists.
  for (CAudioDevice* device = renderDevices; device; device = device->next)
    if (device->id == id) return device->masteringVoice != nullptr;
  return false;
}

// Closing may put devices on retiredRender_; they are taken under the lock and destroyed after it
// is released.
void CSoundWorksWAS::StopRender(std::wstring id, int32_t streamIndex) {
  std::vector<CAudioDevice*> retired;
  {
    std::lock_guard<RecursiveMutex> lock(renderLock);
    OpenOrCloseDevice(false, false, id, streamIndex);
    retired.swap(retiredRender_);
  }
  for (CAudioDevice* device : retired) DestroyRenderDevice(device);
}

// Outside the render lock: DestroyVoice waits for a running OnBufferEnd.
void CSoundWorksWAS::DestroyRenderDevice(CAudioDevice* device) {
  // For each context the voice is destroyed first, so no further OnBufferEnd comes for it; its
  // records still in queued_ are then taken out under queuedLock_ and released after that lock is
  // left.
  while (CStreamContext* context = device->streams) {
    device->streams = context->next;
    if (context->sourceVoice) {
      context->sourceVoice->DestroyVoice();
      context->sourceVoice = nullptr;
    }
    // XAudio2 does not end the blocks still queued on a destroyed voice: release them here.
    std::vector<CBufferRecord*> orphans;
    EnterCriticalSection(&queuedLock_);
    for (auto it = queued_.begin(); it != queued_.end();) {
      if ((*it)->pendingCounter == &context->pending) {
        orphans.push_back(*it);
        it = queued_.erase(it);
      } else {
        ++it;
      }
    }
    // The counter goes with the context: a later context at the same place starts afresh.
    feeds_.erase(std::remove_if(feeds_.begin(), feeds_.end(),
                                [&](const VoiceFeed& feed) { return feed.counter == &context->pending; }),
                 feeds_.end());
    LeaveCriticalSection(&queuedLock_);
    for (CBufferRecord* record : orphans) ReleaseBufferRecord(record);
    ReleaseStreamContext(context);
  }
  LogWithName("Stopping:", device->friendlyName);
  SafeRelease(device->endpoint);
  // The mastering voice is destroyed after every source voice, and the engine is released last.
  if (device->masteringVoice) {
    device->masteringVoice->DestroyVoice();
    device->masteringVoice = nullptr;
  }
  SafeRelease(device->xaudio2);
  Release(device);
}

// A context is reused only when all five fields match; a change of rate or channel count under the
// same keys opens a new context and voice.
CStreamContext* CSoundWorksWAS::FindPlayContext(CAudioDevice* device, const BufferBlockHeader& h) {
  CStreamContext* context = device->streams;
  while (context && !(context->contextKey == h.contextKey && context->streamKey == h.streamKey &&
                      context->sourceKey == h.sourceKey && context->format.nSamplesPerSec == h.sampleRate &&
                      context->format.nChannels == h.channels))
    context = context->next;
  return context;
}

// On failure the device is closed, which changes the render list; PlayBlock stops walking it when
// null comes back.
CStreamContext* CSoundWorksWAS::OpenPlayContext(CAudioDevice* device, const BufferBlockHeader& h) {
  if (!device->masteringVoice) {
    Log("Could not create render Device. Check that device is present.");
    OpenOrCloseDevice(false, false, device->id, 0);
    return nullptr;
  }
  CStreamContext* context = new (std::nothrow) CStreamContext;
  if (!context) return nullptr;
  context->sourceKey = h.sourceKey;
  context->contextKey = h.contextKey;
  context->streamKey = h.streamKey;
  context->ownerData = ownerData;
  PrepareDecoder(context, h, this);
  WAVEFORMATEX& f = context->format;
  // 32-bit blocks are float; 24-bit float does not exist, so 24 stays integer PCM.
  f.wFormatTag = h.bitsPerSample == 32 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  f.nChannels = WORD(h.channels);
  f.nSamplesPerSec = h.sampleRate;
  f.wBitsPerSample = WORD(h.bitsPerSample);
  // One frame of 24-bit stereo is 3 × 2 = 6 bytes.
  f.nBlockAlign = WORD(h.bitsPerSample / 8 * h.channels);
  f.nAvgBytesPerSec = f.nBlockAlign * h.sampleRate;
  f.cbSize = 0;
  const WAVEFORMATEXTENSIBLE voice = VoiceFormat(f);
  // Frequency ratio limit 2.0; voiceCallback is shared by every source voice and receives each
  // record as the buffer context.
  HRESULT hr = device->xaudio2->CreateSourceVoice(&context->sourceVoice, &voice.Format, 0, 2.0f,
                                                  &voiceCallback, nullptr, nullptr);
  if (FAILED(hr) || !context->sourceVoice) {
    context->sourceVoice = nullptr;
    Log("Could not create SourceVoice. Check that format is valid.");
    ReleaseStreamContext(context);
    OpenOrCloseDevice(false, false, device->id, 0);
    return nullptr;
  }
  // New contexts go to the head, so FindPlayContext finds the newest first.
  context->next = device->streams;
  if (device->streams) device->streams->prev = context;
  device->streams = context;
  return context;
}

// Returns the record that goes to the voice as pContext, or null. PCM blocks play from the
// incoming record's bytes with a clone as the queued record; MP3 blocks play from a newly decoded
// record.
CBufferRecord* CSoundWorksWAS::PreparePlayBuffer(CStreamContext* context, CBufferRecord* record,
                                                 const BufferBlockHeader& h, XAUDIO2_BUFFER* buffer) {
  CBufferRecord* queued = nullptr;
  const uint32_t frameBytes = context->format.nBlockAlign;
  if (h.encoding == 0) {
    // The counter is set on the incoming record before it is cloned.
    record->pendingCounter = &context->pending;
    queued = CloneBufferRecord(record);
    if (!queued) return nullptr;
    // Rounded down to whole frames: 1925 payload bytes at 4 bytes a frame play 1924.
    const uint32_t audio = (record->size - kBufferHeaderBytes) / frameBytes * frameBytes;
    buffer->pAudioData = record->data->data + kBufferHeaderBytes;
    buffer->AudioBytes = audio;
    buffer->PlayLength = audio / frameBytes;
  } else {
    queued = DecodeMp3Block(this, context, record, h);
    if (!queued) return nullptr;
    queued->pendingCounter = &context->pending;
    buffer->pAudioData = queued->data->data + kBufferHeaderBytes;
    buffer->AudioBytes = queued->size - kBufferHeaderBytes;
    buffer->PlayLength = buffer->AudioBytes / frameBytes;
  }
  buffer->pContext = queued;
  return queued;
}

bool CSoundWorksWAS::SubmitPlayBuffer(CAudioDevice* device, CStreamContext* context, CBufferRecord* queued,
                                      const XAUDIO2_BUFFER& buffer) {
  XAUDIO2_VOICE_STATE state = {};
  context->sourceVoice->GetState(&state, 0);
  // At 64 queued buffers the block is refused and logged.
  if (state.BuffersQueued >= 64) {
    LogWide(L"Error in XAudio2 too many buffers to enqueue. Device: " + device->id);
    ReleaseBufferRecord(queued);
    return false;
  }
  // A voice takes a new block only while at most two are pending, so it holds at most three of
  // these blocks; empty blocks are refused too. Either way the queued record is released.
  if (context->pending > 2 || buffer.AudioBytes == 0) {
    ReleaseBufferRecord(queued);
    return false;
  }
  // Counted and listed before the submission: OnBufferEnd may run before it returns.
  EnterCriticalSection(&queuedLock_);
  queued_.push_back(queued);
  NoteVoiceFedAgain(&context->pending, context->voiceStarted);
  LeaveCriticalSection(&queuedLock_);
  // pending rises after the list entry and before the submission, so the OnBufferEnd of this block
  // finds both.
  InterlockedIncrement(&context->pending);
  HRESULT hr = context->sourceVoice->SubmitSourceBuffer(&buffer, nullptr);
  if (FAILED(hr)) {
    LogWide(L"Error in XAudio2 SubmitSoundBuffer: " + Hex(hr, true) + L". Device: " + device->id);
    InterlockedDecrement(&context->pending);
    // A failed submission undoes the count and the list entry, then frees the record.
    ForgetQueuedBlock(queued);
    ReleaseBufferRecord(queued);
    return false;
  }
  // Started with its first block: a one-block chunk must play and come back too.
  if (!context->voiceStarted) {
    hr = context->sourceVoice->Start(0, 0);
    if (FAILED(hr))
      Logf("Error in XAudio2 Start: %u", unsigned(hr));
    else
      context->voiceStarted = true;
  }
  return true;
}

// Plays one block on every open render device. The caller gives up the record: it is released on
// every path, each device having queued its own record. Returns whether any device accepted it.
bool CSoundWorksWAS::PlayBlock(CBufferRecord* record, int32_t) {
  if (!record) return false;
  bool queuedAny = false;
  std::vector<CAudioDevice*> retired;
  {
    std::lock_guard<RecursiveMutex> lock(renderLock);
    const BufferBlockHeader* hp = PlayBlockHeader(record);
    // Refuses blocks shorter than a header or claiming more bytes than their data holds.
    if (!hp || record->size < kBufferHeaderBytes || record->size > record->data->size) {
      Log("Play block refused: bad size");
      ReleaseBufferRecord(record);
      return false;
    }
    // A copy of the header is used from here on.
    const BufferBlockHeader h = *hp;
    if (!ValidPlayFormat(h)) {
      Logf("Play block refused: channels %u, sampling rate %u, bits %u, encoding %u", h.channels,
           h.sampleRate, h.bitsPerSample, h.encoding);
      ReleaseBufferRecord(record);
      return false;
    }

    for (CAudioDevice* device = renderDevices; device; device = device->next) {
      CStreamContext* context = FindPlayContext(device, h);
      if (!context) {
        // A device that cannot play is closed, which changes the list: no further device now.
        context = OpenPlayContext(device, h);
        if (!context) break;
      }
      if (!context->sourceVoice) continue;
      XAUDIO2_BUFFER buffer = {};
      CBufferRecord* queued = PreparePlayBuffer(context, record, h, &buffer);
      // A block that could not be cloned or decoded is skipped for this device only.
      if (!queued) continue;
      if (SubmitPlayBuffer(device, context, queued, buffer)) queuedAny = true;
    }
    retired.swap(retiredRender_);
  }
  // Devices closed during the walk are destroyed after the render lock is released.
  for (CAudioDevice* device : retired) DestroyRenderDevice(device);
  ReleaseBufferRecord(record);
  return queuedAny;
}
