/*
 * Checks process loopback requests and keeps the locked list of notification clients. Each list
 * entry owns one reference. References are dropped only after unlocking, because a last Release
 * runs the client's own code, which may call back into the list.
 */
#include "platform/audio/shared_objects.h"

#include <cstring>
#include <cwchar>

namespace korvane::audio {

// The first failing check decides the code; request is written only on S_OK.
HRESULT readProcessLoopbackRequest(LPCWSTR path, REFIID iid, const PROPVARIANT* params,
                                   IActivateAudioInterfaceCompletionHandler* handler,
                                   AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS& request) {
  if (!path || !handler || !params) return E_POINTER;
  if (std::wcscmp(path, VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK) != 0) return E_NOTFOUND;
  if (!(iid == IID_IAudioClient)) return E_NOINTERFACE;
  if (params->vt != VT_BLOB || params->blob.cbSize != sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) ||
      !params->blob.pBlobData)
    return E_INVALIDARG;
  AUDIOCLIENT_ACTIVATION_PARAMS p;
  // Copied out because a byte blob promises no alignment for the structure.
  std::memcpy(&p, params->blob.pBlobData, sizeof p);
  if (p.ActivationType != AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK) return E_INVALIDARG;
  const auto mode = p.ProcessLoopbackParams.ProcessLoopbackMode;
  if (mode != PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE &&
      mode != PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE)
    return E_INVALIDARG;
  request = p.ProcessLoopbackParams;
  return S_OK;
}

void NotificationClients::add(IMMNotificationClient* client) {
  // The list's entry takes over this reference. A client added twice has two entries, and each
  // remove drops one.
  client->AddRef();
  std::lock_guard lock(mutex_);
  clients_.emplace_back(client);
}

bool NotificationClients::remove(IMMNotificationClient* client) {
  Held<IMMNotificationClient> found;  // released after the lock
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(clients_.begin(), clients_.end(),
                               [client](const auto& c) { return c.get() == client; });
  if (it == clients_.end()) return false;
  found = std::move(*it);
  clients_.erase(it);
  return true;
}

std::vector<Held<IMMNotificationClient>> NotificationClients::snapshot() const {
  std::vector<Held<IMMNotificationClient>> list;
  std::lock_guard lock(mutex_);
  // The extra reference keeps a client alive for the snapshot's holder even if it is removed
  // meanwhile.
  for (const auto& c : clients_) {
    c->AddRef();
    list.emplace_back(c.get());
  }
  return list;
}

void NotificationClients::clear() {
  std::vector<Held<IMMNotificationClient>> gone;  // released after the lock
  std::lock_guard lock(mutex_);
  gone.swap(clients_);
}

}  // namespace korvane::audio
