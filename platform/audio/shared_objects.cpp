#include "platform/audio/shared_objects.h"

namespace korvane::audio {

void NotificationClients::add(IMMNotificationClient* client) {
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
