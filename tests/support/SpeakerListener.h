// What the speakers play, heard from the test's own process through the capture endpoint of their
// monitor ("Monitor of speakers", the null sink of the test harness): for tests that must hear
// what another program plays. Tests that use it hold the audio-devices lock.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

// Listens on a thread of its own for as long as the object lives. The constructor starts Listen,
// which opens the named capture endpoint, reports through state_, and raises peak_ per packet;
// WaitListening, Peak and ResetPeak only read or write those atomics from the test's thread.
class CSpeakerListener {
 public:
  // thread_ is declared last, so endpoint_ and the atomics are already initialised when Listen
  // starts on it.
  explicit CSpeakerListener(std::wstring endpoint = L"Monitor of speakers")
      : endpoint_(std::move(endpoint)), thread_([this] { Listen(); }) {}
  ~CSpeakerListener() {
    // The polling loop sees stop_ within one 10 ms sleep and its drain; join then waits for Listen
    // to release every COM object.
    stop_ = true;
    thread_.join();
  }
  // Copying is deleted because the thread holds this object's address.
  CSpeakerListener(const CSpeakerListener&) = delete;
  CSpeakerListener& operator=(const CSpeakerListener&) = delete;

  // True once the endpoint delivers packets; false when it could not be opened.
  bool WaitListening(DWORD timeoutMs = 10000) const {
    const DWORD start = GetTickCount();
    while (state_ == 0 && GetTickCount() - start < timeoutMs) Sleep(10);
    // False covers both a failed open (2) and a timeout while still opening (0).
    return state_ == 1;
  }
  // The loudest sample heard since the last reset, on the 16-bit scale.
  int Peak() const { return peak_; }
  void ResetPeak() { peak_ = 0; }

 private:
  static std::wstring NameOf(IMMDevice* device) {
    // PKEY_Device_FriendlyName.
    static const PROPERTYKEY kFriendlyName = {
        {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
    std::wstring name;
    IPropertyStore* store = nullptr;
    // An empty name is returned on any failure, so that endpoint does not match.
    if (FAILED(device->OpenPropertyStore(STGM_READ, &store)) || !store) return name;
    PROPVARIANT value;
    PropVariantInit(&value);
    // Only a wide-string value is taken; any other variant type leaves the name empty.
    if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
      name = value.pwszVal;
    PropVariantClear(&value);
    store->Release();
    return name;
  }

  IMMDevice* FindEndpoint(IMMDeviceEnumerator* devices) const {
    IMMDeviceCollection* all = nullptr;
    if (FAILED(devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &all)) || !all) return nullptr;
    UINT count = 0;
    all->GetCount(&count);
    IMMDevice* found = nullptr;
    // The search stops at the first match, whose reference passes to the caller; each other device
    // is released.
    for (UINT i = 0; i < count && !found; ++i) {
      IMMDevice* device = nullptr;
      if (FAILED(all->Item(i, &device)) || !device) continue;
      if (NameOf(device) == endpoint_)
        found = device;
      else
        device->Release();
    }
    all->Release();
    return found;
  }

  void Listen() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMMDeviceEnumerator* devices = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    IAudioCaptureClient* capture = nullptr;
    WAVEFORMATEX* format = nullptr;
    // Each step runs only if the one before succeeded; whatever a partial open left behind is
    // released at the end. The buffer length 2000000 is in 100 ns units, that is 200 ms.
    bool open =
        SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                   __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&devices))) &&
        (device = FindEndpoint(devices)) != nullptr &&
        SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(&client))) &&
        SUCCEEDED(client->GetMixFormat(&format)) &&
        SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2000000, 0, format, nullptr)) &&
        SUCCEEDED(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture))) &&
        SUCCEEDED(client->Start());
    // The mix format is float (32 bits) or 16-bit PCM.
    const bool floats = open && format->wBitsPerSample == 32;
    const UINT channels = open ? format->nChannels : 0;
    state_ = open ? 1 : 2;
    while (open && !stop_) {
      Sleep(10);
      UINT32 frames = 0;
      // Drains every pending packet before the next sleep.
      while (SUCCEEDED(capture->GetNextPacketSize(&frames)) && frames > 0) {
        BYTE* data = nullptr;
        DWORD flags = 0;
        if (FAILED(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) break;
        int loudest = 0;
        if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT))
          for (UINT32 i = 0; i < frames * channels; ++i) {
            // Floats are scaled to the 16-bit range: 0.5 gives 16383.
            const int sample = floats ? int(std::fabs(reinterpret_cast<const float*>(data)[i]) * 32767.0f)
                                      : std::abs(int(reinterpret_cast<const int16_t*>(data)[i]));
            if (sample > loudest) loudest = sample;
          }
        capture->ReleaseBuffer(frames);
        // Only this thread raises peak_, so a compare then store suffices.
        if (loudest > peak_) peak_ = loudest;
      }
    }
    if (client && open) client->Stop();
    if (format) CoTaskMemFree(format);
    if (capture) capture->Release();
    if (client) client->Release();
    if (device) device->Release();
    if (devices) devices->Release();
    // Pairs only with a CoInitializeEx that succeeded, S_FALSE included.
    if (SUCCEEDED(com)) CoUninitialize();
  }

  const std::wstring endpoint_;
  std::atomic<int> state_{0};  // 0 opening, 1 listening, 2 failed
  std::atomic<int> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
