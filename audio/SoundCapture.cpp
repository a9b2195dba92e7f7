// Capture through WASAPI: shared-mode streams polled every 20 ms, gathered into blocks of one
// buffer length and converted to 32-bit float at the engine's rate and channels.
#include <windows.h>
#include <mmreg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "audio/EngineInternal.h"
#include "audio/SoundWorksImpl.h"
#include "common/Locks.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

using namespace engine;

namespace {

// An extensible mix format is accepted only when its SubFormat equals one of these two GUIDs;
// DescribeMixFormat treats the first as integer PCM and the second as float.
const GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// What DescribeMixFormat learns of an endpoint's mix format: the sample type swresample is told to
// read, whether samples are three-byte integers that ConvertCapturedBlock must widen first, and
// the channel layout as a bit mask, where zero means unusable.
struct MixDescription {
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
  bool packed24 = false;
  int64_t layout = 0;
};

// How the resampler must read the endpoint's mix format: its sample type and its own channel
// layout. False for formats that cannot be read.
bool DescribeMixFormat(const WAVEFORMATEX* format, MixDescription* out) {
  const unsigned channels = format->nChannels;
  // At most eight channels are read; a zero channel count or a zero rate is refused before any
  // other field is looked at.
  if (channels == 0 || channels > 8 || format->nSamplesPerSec == 0) return false;
  bool isFloat = false;
  DWORD mask = 0;
  // The cbSize test makes sure the extensible part after the base structure is really there before
  // SubFormat and the channel mask are read from it.
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22) {
    auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
    if (IsEqualGUID(ext->SubFormat, kSubtypeFloat))
      isFloat = true;
    else if (!IsEqualGUID(ext->SubFormat, kSubtypePcm))
      return false;
    // Only the extensible form carries a mask, and it is used only when its set bits equal the
    // channel count; a four-bit mask on six channels, or plain PCM and float with no mask, fall
    // back to FFmpeg's default layout for the count.
    mask = ext->dwChannelMask;
  } else if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    isFloat = true;
  } else if (format->wFormatTag != WAVE_FORMAT_PCM) {
    return false;
  }
  const unsigned bits = format->wBitsPerSample;
  // Block align must be exactly one sample per channel with no padding: stereo 24-bit needs 6, so
  // 24-bit samples in 32-bit containers (align 8) are refused. The copy and widening code later
  // rely on this packing.
  if (format->nBlockAlign != channels * bits / 8 || bits % 8 != 0) return false;
  if (isFloat) {
    if (bits == 32)
      out->sampleFormat = AV_SAMPLE_FMT_FLT;
    else if (bits == 64)
      out->sampleFormat = AV_SAMPLE_FMT_DBL;
    else
      return false;
  } else {
    switch (bits) {
      case 8:
        out->sampleFormat = AV_SAMPLE_FMT_U8;
        break;
      case 16:
        out->sampleFormat = AV_SAMPLE_FMT_S16;
        break;
      // Three-byte samples are declared as S32 because ConvertCapturedBlock widens them to 32 bits
      // before the resampler sees them.
      case 24:
        out->sampleFormat = AV_SAMPLE_FMT_S32;
        out->packed24 = true;
        break;
      case 32:
        out->sampleFormat = AV_SAMPLE_FMT_S32;
        break;
      default:
        return false;
    }
  }
  // The speaker bits of a wave channel mask are FFmpeg's channel bits.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (mask && unsigned(__builtin_popcount(mask)) == channels)
    out->layout = int64_t(mask);
  else
    out->layout = av_get_default_channel_layout(int(channels));
#pragma GCC diagnostic pop
  // A zero layout, when no mask fits and FFmpeg has no default for the count, makes the format
  // unusable.
  return out->layout != 0;
}

// Deleter for the mix format, which GetMixFormat allocates with the COM task allocator.
struct CoTaskFree {
  void operator()(void* p) const { CoTaskMemFree(p); }
};

// The steps of starting one capture stream. Each returns null when done or what failed.

// Activates the endpoint's audio client; a render endpoint is captured as loopback.
const char* ActivateCaptureClient(CAudioDevice* device, CStreamContext* context, DWORD* flags) {
  // Without an endpoint nothing can be activated; StartCapture logs the returned text.
  if (!device->endpoint) return "Could not create capture Device. Check that device is present.";
  IMMEndpoint* endpointInfo = nullptr;
  if (SUCCEEDED(
          device->endpoint->QueryInterface(__uuidof(IMMEndpoint), reinterpret_cast<void**>(&endpointInfo))) &&
      endpointInfo) {
    EDataFlow flow = eCapture;
    // Loopback is chosen only when the endpoint answers as a render endpoint; if the query fails
    // the flags stay zero and the endpoint is opened as a plain capture endpoint.
    if (SUCCEEDED(endpointInfo->GetDataFlow(&flow)) && flow == eRender) *flags = AUDCLNT_STREAMFLAGS_LOOPBACK;
    endpointInfo->Release();
  }
  if (FAILED(device->endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                        reinterpret_cast<void**>(&context->audioClient))) ||
      !context->audioClient) {
    // Cleared on failure, so the context never holds a client that was not activated.
    context->audioClient = nullptr;
    return "Could not activate capture AudioClient. Check that device is present.";
  }
  return nullptr;
}

// Reads the endpoint's mix format into the context and `input`; `mix` keeps it for Initialize.
const char* ReadCaptureMixFormat(CStreamContext* context, std::unique_ptr<WAVEFORMATEX, CoTaskFree>* mix,
                                 MixDescription* input) {
  WAVEFORMATEX* rawMix = nullptr;
  if (FAILED(context->audioClient->GetMixFormat(&rawMix)) || !rawMix)
    return "Could not get mix format. Check that device is operational.";
  // The unique_ptr owns the allocation from here, so it is freed on every return, including the
  // refusal just below.
  mix->reset(rawMix);
  // Only the base WAVEFORMATEX is copied; the rate, channel count and block align that the poll
  // and convert code read are all in it.
  context->format = *rawMix;
  if (!DescribeMixFormat(rawMix, input)) return "Could not use the capture mix format";
  context->inputSampleFormat = input->sampleFormat;
  context->packed24 = input->packed24;
  return nullptr;
}

// The converter from the mix format to float at the engine's rate, mono or stereo.
const char* CreateCaptureResampler(CStreamContext* context, const WAVEFORMATEX& mix,
                                   const MixDescription& input, uint32_t rate, uint32_t channels) {
  // Any engine channel count other than one becomes stereo; an engine set to 6 channels gets 2.
  context->outChannels = channels == 1 ? 1 : 2;
  context->outRate = rate;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // One resampler does rate, layout and sample-type conversion at once, always producing packed
  // float.
  context->resampler = swr_alloc_set_opts(
      nullptr, context->outChannels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLT,
      int(rate), input.layout, input.sampleFormat, int(mix.nSamplesPerSec), 0, nullptr);
#pragma GCC diagnostic pop
  // Normalised down-mix: many channels of one voice must not add up past full scale.
  if (context->resampler) av_opt_set_double(context->resampler, "rematrix_maxval", 1.0, 0);
  // swr_init runs after the option is set, since options are read when it initialises; a failed
  // allocation also lands in this failure.
  if (!context->resampler || swr_init(context->resampler) < 0)
    return "Could not set up the capture resampler";
  return nullptr;
}

// Shared-mode, event-driven stream of four buffer lengths, and its capture service.
const char* InitializeCaptureStream(CAudioDevice* device, CStreamContext* context, const WAVEFORMATEX* mix,
                                    DWORD flags, double bufferMs) {
  // REFERENCE_TIME counts 100-ns units, 10000 per millisecond: a 20 ms buffer gives 20 × 4 × 10000
  // = 800000, an 80 ms endpoint buffer.
  const REFERENCE_TIME duration = REFERENCE_TIME(bufferMs * 4 * 10000);
  if (FAILED(context->audioClient->Initialize(
          AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | flags, duration, 0, mix, nullptr)))
    return "Could not initialize capture device";
  // The device's event is signalled by WASAPI whenever a packet is ready; with EVENTCALLBACK it
  // must be set before the stream is started.
  if (FAILED(context->audioClient->SetEventHandle(device->event))) return "Could not SetEventHandle";
  UINT32 frames = 0;
  if (FAILED(context->audioClient->GetBufferSize(&frames))) return "Could not GetBufferSize";
  // GetBuffer and ReleaseBuffer in PollCaptureDevice are called on this service; a null result
  // counts as failure.
  if (FAILED(context->audioClient->GetService(__uuidof(IAudioCaptureClient),
                                              reinterpret_cast<void**>(&context->captureClient))) ||
      !context->captureClient) {
    context->captureClient = nullptr;
    return "Could not GetService IAudioCaptureClient";
  }
  return nullptr;
}

// The context becomes the head of the device's list; PollCaptureDevice reads only the head.
void LinkStream(CAudioDevice* device, CStreamContext* context) {
  context->next = device->streams;
  if (device->streams) device->streams->prev = context;
  device->streams = context;
}

// Handles removal from the head, middle or end of the doubly linked list.
void UnlinkStream(CAudioDevice* device, CStreamContext* context) {
  if (context->prev)
    context->prev->next = context->next;
  else
    device->streams = context->next;
  if (context->next) context->next->prev = context->prev;
}

}  // namespace

// The four start steps run in order and stop at the first that fails; any failure releases the
// context and closes the device opened here, without an end marker.
void CSoundWorksWAS::StartCapture(std::wstring id, int32_t streamIndex, int32_t tag) {
  if (id.empty()) return;
  std::lock_guard<RecursiveMutex> lock(captureLock);
  // Capture needs the engine format, since the block length and the resampler are derived from it.
  if (sampleRate == 0 || channels == 0 || framesPerBuffer == 0) {
    Log("Could not start capture: no sound format set");
    return;
  }
  if (!OpenOrCloseDevice(true, true, id, streamIndex)) return;
  // Cleared so PostCaptureEnd posts a marker for the new recording even when its stream value
  // equals the last one.
  endMarkerPosted_ = false;

  // The device just opened is the list's last; streams of the same index are told apart by key.
  CAudioDevice* device = captureDevices;
  // sameIndex counts devices of this index including the new one, so the first gets sourceKey 0,
  // the second 1, and so on.
  uint32_t sameIndex = 0;
  for (CAudioDevice* d = captureDevices; d; d = d->next) {
    if (d->streamIndex == streamIndex) ++sameIndex;
    device = d;
  }
  device->tag = tag;

  auto* context = new (std::nothrow) CStreamContext;
  if (!context) {
    Log("Could not create capture stream");
    StopCaptureInternal(id, 0, false);
    return;
  }
  context->sourceKey = sameIndex - 1;
  context->streamKey = uint32_t(streamIndex);
  // streamValues has entries for indexes 0 to 3 only; any other index gives 0.
  context->streamValue = streamIndex >= 0 && streamIndex < 4 ? streamValues[streamIndex] : 0;
  context->ownerData = ownerData;
  context->lastSendTicks = GetTickCount64();

  DWORD flags = 0;
  std::unique_ptr<WAVEFORMATEX, CoTaskFree> mix;
  MixDescription input;
  const char* failure = ActivateCaptureClient(device, context, &flags);
  if (!failure) failure = ReadCaptureMixFormat(context, &mix, &input);
  if (!failure) failure = CreateCaptureResampler(context, *mix, input, sampleRate, channels);
  if (!failure) failure = InitializeCaptureStream(device, context, mix.get(), flags, bufferMs);
  // The mix format is needed only by Initialize; context->format keeps the copy used afterwards.
  mix.reset();
  if (!failure) {
    // Linked before Start; if Start fails the context is unlinked again before it is released, so
    // the device list never holds a released context.
    LinkStream(device, context);
    if (SUCCEEDED(context->audioClient->Start())) return;
    failure = "Could not Start AudioClient";
    UnlinkStream(device, context);
  }
  Log(failure);
  ReleaseStreamContext(context);
  // endOfRecording false: a failed start closes the device without posting an end marker.
  StopCaptureInternal(id, 0, false);
}

void CSoundWorksWAS::StopCapture(std::wstring id, int32_t streamIndex) {
  StopCaptureInternal(id, streamIndex, true);
}

// The end marker is posted only when the close succeeded, the caller asked for it and no capture
// device is left, so with several devices only the last close ends the recording.
void CSoundWorksWAS::StopCaptureInternal(const std::wstring& id, int32_t streamIndex, bool endOfRecording) {
  std::lock_guard<RecursiveMutex> lock(captureLock);
  if (OpenOrCloseDevice(false, true, id, streamIndex) && endOfRecording && !captureDevices)
    PostEndMarker(streamIndex >= 0 && streamIndex < 4 ? streamValues[streamIndex] : 0);
  if (!captureDevices) captureLost_ = false;  // a loss ends nothing of a later recording
}

// Acts on what PollCaptureDevice recorded when a device was invalidated. The ids are gathered
// first because each StopCaptureInternal removes a device from the list being walked.
void CSoundWorksWAS::CloseLostRecording() {
  std::lock_guard<RecursiveMutex> lock(captureLock);
  if (!captureLost_) return;
  captureLost_ = false;
  std::vector<std::wstring> ids;
  for (CAudioDevice* d = captureDevices; d; d = d->next)
    if (d->streamIndex == lostStreamIndex_) ids.push_back(d->id);
  // The last close posts the recording's end marker.
  for (const std::wstring& id : ids) StopCaptureInternal(id, lostStreamIndex_, true);
}

// Linear search of the capture list by endpoint id.
bool CSoundWorksWAS::IsCaptureOpen(const std::wstring& id) {
  std::lock_guard<RecursiveMutex> lock(captureLock);
  for (CAudioDevice* d = captureDevices; d; d = d->next)
    if (d->id == id) return true;
  return false;
}

// The result tells whether there is a target thread to receive the marker.
bool CSoundWorksWAS::PostCaptureEnd(uint32_t streamValue) {
  std::lock_guard<RecursiveMutex> lock(captureLock);
  // The last stream's close already sent this end: one marker per recording.
  if (!(endMarkerPosted_ && endMarkerValue_ == streamValue)) PostEndMarker(streamValue);
  return captureTarget.threadId != 0;
}

// The device is already out of the list. Its streams end now; what they gathered is still
// converted and delivered (unless the engine is going away), and the convert thread keeps the
// context and device alive until it is done with them.
void CSoundWorksWAS::CloseCaptureDevice(CAudioDevice* device, bool deliverRest) {
  // Each context is detached before it is stopped and released, so the list never points at a
  // released context. The convert hand-over is posted before the flush, so the last gathered
  // frames are converted before the resampler's tail is drained.
  while (CStreamContext* context = device->streams) {
    device->streams = context->next;
    if (device->streams) device->streams->prev = nullptr;
    context->prev = context->next = nullptr;
    if (context->audioClient) context->audioClient->Stop();
    SafeRelease(context->captureClient);
    SafeRelease(context->audioClient);
    if (deliverRest) {
      if (context->gatherBlock) HandOverBlock(context, device, ENGINE_CMD_CONVERT);
      HandOverBlock(context, device, ENGINE_CMD_FLUSH);
    }
    // After a delivered hand-over gatherBlock is already null; otherwise the partial block is
    // discarded here.
    ReleaseBufferRecord(context->gatherBlock);
    Release(context);
  }
  LogWithName("Stopping:", device->friendlyName);
  SafeRelease(device->endpoint);
  Release(device);
}

// Posts the gathered block (or, for a flush, no block) with references to its context and device.
void CSoundWorksWAS::HandOverBlock(CStreamContext* context, CAudioDevice* device, WPARAM command) {
  // Ownership of a convert block moves from the context to the message, and one reference each to
  // context and device travels with it, dropped by ConvertCapturedBlock or FlushCaptureStream on
  // the convert thread. If the message cannot be made or posted, everything taken is given back
  // here.
  auto* message = new (std::nothrow) CaptureBlockMessage{nullptr, context, device};
  if (command == ENGINE_CMD_CONVERT) {
    if (message)
      message->block = context->gatherBlock;
    else
      ReleaseBufferRecord(context->gatherBlock);
    context->gatherBlock = nullptr;
  }
  if (!message) {
    if (command == ENGINE_CMD_CONVERT) CountDroppedBlock("no memory for its hand-over");
    return;
  }
  // The references are taken before posting, since the convert thread may handle the message
  // before PostThreadMessageW returns.
  AddRef(context);
  AddRef(device);
  if (!convertThreadId ||
      !PostThreadMessageW(convertThreadId, WM_ENGINE_COMMAND, command, reinterpret_cast<LPARAM>(message))) {
    if (message->block) CountDroppedBlock("its hand-over could not be posted");
    ReleaseBufferRecord(message->block);
    Release(context);
    Release(device);
    delete message;
  }
}

void CSoundWorksWAS::CountDroppedBlock(const char* why) {
  // The counter only grows; each drop logs the running total.
  const uint32_t n = ++droppedCaptureBlocks;
  Logf("Captured block dropped, %s (%u dropped so far)", why, n);
}

void CSoundWorksWAS::PostEndMarker(uint32_t streamValue) {
  std::lock_guard<RecursiveMutex> lock(captureLock);
  // Remembered so PostCaptureEnd does not post a second marker for the same recording. Without a
  // convert thread, or when posting to it fails, the marker goes straight to the capture target.
  endMarkerPosted_ = true;
  endMarkerValue_ = streamValue;
  // Through the convert thread's queue, so the marker follows the last converted block.
  if (!convertThreadId ||
      !PostThreadMessageW(convertThreadId, WM_ENGINE_COMMAND, ENGINE_CMD_END_MARKER, LPARAM(streamValue)))
    PostThreadMessageW(captureTarget.threadId, captureTarget.message, 0, LPARAM(streamValue));
}

CBufferRecord* CSoundWorksWAS::StartGatherBlock(CStreamContext* context, uint32_t frames,
                                                uint32_t blockFrames, uint64_t position) {
  // The size covers the frames that open the block plus one full block length, so a block can pass
  // blockFrames by most of a packet before it is handed over; 441 + 441 frames of 8 bytes are 7056
  // payload bytes plus the overhead.
  const uint32_t align = context->format.nBlockAlign;
  const uint64_t size = (uint64_t(frames) + uint64_t(blockFrames)) * align + kCaptureBlockOverhead;
  // A size that does not fit the 32-bit record size is treated like a failed allocation.
  CBufferRecord* block = size <= UINT32_MAX ? CreateBufferRecord(uint32_t(size)) : nullptr;
  if (!block) {
    CountDroppedBlock("no memory for it");
    return nullptr;
  }
  block->kind = kBufferKindAudio;
  BufferBlockHeader* header = CaptureBlockHeader(block);
  memset(header, 0, sizeof *header);
  header->sourceKey = context->sourceKey;
  // The timestamp is the QPC position of the block's first packet, in the 100-ns units WASAPI
  // reports it in.
  header->timestamp = position;
  context->gatherBlock = block;
  return block;
}

// The endpoint lost frames (it says so with the discontinuity flag and a jump of its position):
// as many frames of silence keep the recording's time true.
void CSoundWorksWAS::InsertSilence(CStreamContext* context, CAudioDevice* device, uint64_t frames,
                                   uint32_t blockFrames, uint64_t position) {
  // Silence is written in whole frames; each block that fills is handed over and a fresh one
  // started, until all frames are written or an allocation fails.
  const uint32_t align = context->format.nBlockAlign;
  uint64_t left = frames;
  while (left > 0) {
    CBufferRecord* block = context->gatherBlock;
    // A block started for silence has room for two block lengths.
    if (!block && !(block = StartGatherBlock(context, blockFrames, blockFrames, position))) break;
    // Room in whole frames: a 7056-byte payload with 3528 bytes used and an align of 8 leaves 441.
    const uint32_t room = (block->size - kCaptureBlockOverhead - block->payloadBytes) / align;
    if (room == 0) {
      // A block with no room left is handed over and the loop tries again with a new one.
      HandOverBlock(context, device, ENGINE_CMD_CONVERT);
      continue;
    }
    const uint32_t n = uint32_t(std::min<uint64_t>(left, room));
    memset(CaptureBlockPayload(block) + block->payloadBytes, 0, size_t(n) * align);
    CaptureBlockHeader(block)->frameCount += n;
    block->payloadBytes += n * align;
    left -= n;
    if (CaptureBlockHeader(block)->frameCount >= blockFrames)
      HandOverBlock(context, device, ENGINE_CMD_CONVERT);
  }
  // Only the frames actually written are counted and logged.
  insertedSilenceFrames += frames - left;
  Logf("Capture discontinuity: %llu frames of silence put in",
       static_cast<unsigned long long>(frames - left));
}

// Takes at most one packet from the device's head stream per call. Returns 0 when a packet was
// taken, even if it was dropped for lack of memory, and 1 when there was nothing to take or the
// device failed.
int CSoundWorksWAS::PollCaptureDevice(CAudioDevice* device) {
  CStreamContext* context = device->streams;
  if (!context || !context->captureClient) return 1;
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 position = 0;
  UINT64 devicePosition = 0;
  // The last two outputs of GetBuffer are the device position in frames and the packet's QPC time.
  HRESULT hr = context->captureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &position);
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
    // Gone for good: the recording ends with it (closed after this pass, so that the poll loop
    // walks no device freed under it); what it gave so far stays.
    if (!captureLost_) {
      LogWithName("Capture device lost, recording ends:", device->friendlyName);
      std::lock_guard<Mutex> failure(failureLock_);
      failure_ = {L"The recording device \"" + device->friendlyName +
                      L"\" was lost, so the recording stopped. Everything recorded until then is kept.",
                  L"Attention"};
    }
    // captureLost_ and lostStreamIndex_ are read by CloseLostRecording, which does the closing;
    // the failure text is set only once per loss and handed out by TakeFailureText.
    captureLost_ = true;
    lostStreamIndex_ = device->streamIndex;
    return 1;
  }
  // Checked before hr: an empty endpoint buffer hands out no frames and needs no release.
  if (frames == 0) return 1;
  if (hr != S_OK) {
    // Any other unusual result that still handed out frames gives them back unread.
    context->captureClient->ReleaseBuffer(frames);
    return 1;
  }

  const uint32_t align = context->format.nBlockAlign;
  const uint32_t bytes = frames * align;
  int blockFrames = 0;
  if (sampleRate)
    blockFrames = MulDiv(int(framesPerBuffer), int(context->format.nSamplesPerSec), int(sampleRate));
  // With no engine rate, or a result of zero, one block is one packet.
  if (blockFrames <= 0) blockFrames = int(frames);

  if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
    // The first packet of a stream may carry the flag with nothing lost before it.
    const uint64_t expected = context->nextPosition;
    // A jump larger than ten seconds of frames is cut to that length.
    const uint64_t limit = uint64_t(context->format.nSamplesPerSec) * 10;  // more is a broken clock
    // The gap is the device position minus where the previous packet ended: expected 48000 and
    // devicePosition 48480 insert 480 frames, stamped with this packet's QPC time.
    if (context->positionKnown && devicePosition > expected)
      InsertSilence(context, device, std::min(devicePosition - expected, limit), uint32_t(blockFrames),
                    position);
    else if (context->positionKnown)
      Log("Capture discontinuity without a measurable gap");
  }
  // Kept for the next packet's gap test, whether or not this packet was flagged.
  context->nextPosition = devicePosition + frames;
  context->positionKnown = true;

  // A packet larger than the room left closes the block early instead of overrunning it.
  if (CBufferRecord* block = context->gatherBlock) {
    // With 800 free payload bytes and a 960-byte packet, the block is handed over and a new one is
    // started for this packet.
    if (block->payloadBytes + bytes > block->size - kCaptureBlockOverhead)
      HandOverBlock(context, device, ENGINE_CMD_CONVERT);
  }
  // A new block is sized for this packet plus one block length; if none can be made the packet is
  // released and lost, counted by StartGatherBlock.
  if (!context->gatherBlock && !StartGatherBlock(context, frames, uint32_t(blockFrames), position)) {
    context->captureClient->ReleaseBuffer(frames);
    return 0;
  }
  CBufferRecord* block = context->gatherBlock;
  BufferBlockHeader* header = CaptureBlockHeader(block);
  uint8_t* target = CaptureBlockPayload(block) + block->payloadBytes;
  // Packets flagged silent, or with no data pointer, are stored as zeros so the block's time stays
  // true.
  if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) || !data)
    memset(target, 0, bytes);
  else
    memcpy(target, data, bytes);
  header->frameCount += frames;
  block->payloadBytes += bytes;
  // A block is delivered as soon as it holds at least one block length.
  if (header->frameCount >= uint32_t(blockFrames)) HandOverBlock(context, device, ENGINE_CMD_CONVERT);
  // Released only after the copy, since data points into the endpoint's buffer until then.
  context->captureClient->ReleaseBuffer(frames);
  return 0;
}

void CSoundWorksWAS::PostConverted(CStreamContext* context, CAudioDevice* device, const uint8_t* samples,
                                   int frames) {
  // Interleaved float: 441 stereo frames are 441 × 2 × 4 = 3528 bytes.
  const uint32_t bytes = uint32_t(frames) * context->outChannels * sizeof(float);
  CBufferRecord* record = CreateBufferRecord(bytes + kCaptureBlockOverhead);
  if (!record) {
    CountDroppedBlock("no memory for its converted samples");
    return;
  }
  // convertBlock holds the record while it is built and is cleared once it is posted or released.
  context->convertBlock = record;
  record->kind = kBufferKindAudio;
  record->trackIndex = -1;
  record->reserved2 = 2;
  BufferBlockHeader* header = CaptureBlockHeader(record);
  memset(header, 0, sizeof *header);
  header->channels = context->outChannels;
  header->sampleRate = context->outRate;
  header->streamValue = context->streamValue;
  header->streamKey = context->streamKey;
  header->contextKey = 0;
  header->sourceKey = context->sourceKey;
  header->encoding = 1;
  header->frameCount = uint32_t(frames);
  if (bytes) memcpy(CaptureBlockPayload(record), samples, bytes);
  record->payloadBytes = bytes;
  record->size = bytes + kCaptureBlockOverhead;
  // The receiving thread takes ownership of a posted record; if posting fails it is released here
  // and counted as dropped.
  if (!PostThreadMessageW(captureTarget.threadId, captureTarget.message, reinterpret_cast<WPARAM>(record),
                          0)) {
    ReleaseBufferRecord(record);
    CountDroppedBlock("it could not be posted to the track");
  }
  context->convertBlock = nullptr;
}

// Runs on the convert thread for each convert hand-over and consumes the message, its block and
// the references HandOverBlock took, on every path including failed conversions.
void CSoundWorksWAS::ConvertCapturedBlock(CaptureBlockMessage* message) {
  CStreamContext* context = message->context;
  CAudioDevice* device = message->device;
  CBufferRecord* raw = message->block;
  const BufferBlockHeader* header = CaptureBlockHeader(raw);
  // A message whose block has no header converts nothing.
  const int n = header ? int(header->frameCount) : 0;
  const int inRate = int(context->format.nSamplesPerSec);
  const uint8_t* input = CaptureBlockPayload(raw);

  // Packed 24-bit samples are widened to 32 bits, which the resampler reads.
  std::unique_ptr<int32_t[]> widened;
  if (context->packed24 && n > 0) {
    const size_t count = size_t(n) * context->format.nChannels;
    widened.reset(new (std::nothrow) int32_t[count]);
    if (widened) {
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* s = input + 3 * i;
        // Each three-byte little-endian sample goes into the top 24 bits, keeping its sign in bit
        // 31 and its scale at full 32-bit range: bytes 00 00 80 become INT32_MIN. If the array
        // cannot be allocated, input becomes null and the block is skipped.
        widened[i] = int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24);
      }
    }
    input = reinterpret_cast<const uint8_t*>(widened.get());
  }

  if (input && n > 0 && context->resampler && inRate > 0) {
    // Output room is the resampler's buffered delay plus this block, rescaled and rounded up: no
    // delay and 441 frames from 44100 to 48000 give 480.
    const int64_t maxOut =
        av_rescale_rnd(swr_get_delay(context->resampler, inRate) + n, context->outRate, inRate, AV_ROUND_UP);
    uint8_t* out = nullptr;
    if (av_samples_alloc(&out, nullptr, int(context->outChannels), int(maxOut), AV_SAMPLE_FMT_FLT, 0) >= 0) {
      const uint8_t* in[1] = {input};
      // got can be below maxOut because the resampler holds some input back; zero frames still
      // post an empty record.
      int got = swr_convert(context->resampler, &out, int(maxOut), in, n);
      if (got < 0)
        LogAvError("", got);
      else
        PostConverted(context, device, out, got);
      av_freep(&out);
    }
  }
  ReleaseBufferRecord(message->block);
  Release(context);
  Release(device);
  delete message;
}

// Drains the resampler's buffered tail by calling swr_convert without input; a flush message
// carries no block, and nothing is posted when the delay is zero.
void CSoundWorksWAS::FlushCaptureStream(CaptureBlockMessage* message) {
  CStreamContext* context = message->context;
  const int inRate = int(context->format.nSamplesPerSec);
  if (context->resampler && inRate > 0) {
    const int64_t delay = swr_get_delay(context->resampler, inRate);
    // Sixteen frames of margin above the rescaled delay.
    const int64_t maxOut = av_rescale_rnd(delay, context->outRate, inRate, AV_ROUND_UP) + 16;
    uint8_t* out = nullptr;
    if (delay > 0 &&
        av_samples_alloc(&out, nullptr, int(context->outChannels), int(maxOut), AV_SAMPLE_FMT_FLT, 0) >= 0) {
      int got = swr_convert(context->resampler, &out, int(maxOut), nullptr, 0);
      if (got < 0)
        LogAvError("", got);
      else if (got > 0)
        PostConverted(context, message->device, out, got);
      av_freep(&out);
    }
  }
  ReleaseBufferRecord(message->block);
  Release(context);
  Release(message->device);
  delete message;
}
