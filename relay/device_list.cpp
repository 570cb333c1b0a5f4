#include "relay/device_list.h"

#include <cstdio>

#include "audio-common/endpoints.h"
#include "audio-common/text_convert.h"
#include "platform/audio/audio_client.h"
#include "platform/audio/com_holder.h"
#include "relay/stream_format.h"

namespace korvane::relay {

int printDeviceList(IMMDeviceEnumerator* enumerator) {
  for (EDataFlow flow : {eRender, eCapture}) {
    std::printf("%s devices:\n", flow == eRender ? "Render (output)" : "Capture (input)");
    for (const audio::DeviceInfo& info : audio::listEndpoints(enumerator, flow)) {
      StreamFormat format;
      REFERENCE_TIME defaultPeriod = 0;
      REFERENCE_TIME minimumPeriod = 0;
      audio::Held<IMMDevice> device;
      audio::Held<IAudioClient> client;
      audio::HeldMemory<WAVEFORMATEX> mix;
      if (SUCCEEDED(enumerator->GetDevice(info.id.c_str(), device.out())) && device &&
          SUCCEEDED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.outVoid())) &&
          client && SUCCEEDED(client->GetMixFormat(mix.out())) && mix) {
        format = describeFormat(*mix);
        if (FAILED(client->GetDevicePeriod(&defaultPeriod, &minimumPeriod)))
          defaultPeriod = minimumPeriod = 0;
      }
      std::printf(
          "  %s %-55s %d Hz, %d ch, %s, mask 0x%X, period %.1f ms (exclusive min %.1f ms)\n",
          info.isDefault ? "*" : " ", platform::toUtf8(info.name).c_str(),
          static_cast<int>(format.rate), static_cast<int>(format.channels),
          sampleTypeName(format.sampleType), format.mask,
          static_cast<double>(defaultPeriod) * 0.0001, static_cast<double>(minimumPeriod) * 0.0001);
    }
  }
  std::printf("(* = system default)\n");
  return 0;
}

}  // namespace korvane::relay
