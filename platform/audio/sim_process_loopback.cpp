// Process loopback in the simulated world: the asynchronous activation of a client that hears the
// sessions of a process tree (or of everything but that tree), as the setup scripts it (a call
// result, an activation result, a completion that never comes, an activation without a client).
#include <cstring>
#include <string>

#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

HRESULT activateProcessLoopback(const std::shared_ptr<World>& world, LPCWSTR path, REFIID iid,
                                PROPVARIANT* params,
                                IActivateAudioInterfaceCompletionHandler* handler,
                                IActivateAudioInterfaceAsyncOperation** operation) {
  if (operation) *operation = nullptr;
  AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS request;
  if (const HRESULT hr = readProcessLoopbackRequest(path, iid, params, handler, request);
      FAILED(hr))
    return hr;
  const ProcessLoopbackSetup& setup = world->setup.processLoopback;
  if (FAILED(setup.callResult)) return setup.callResult;
  AudioClient* client = nullptr;
  if (SUCCEEDED(setup.activateResult) && setup.delivers) {
    client = new AudioClient(
        world, request.TargetProcessId,
        request.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE);
    std::lock_guard lock(world->mutex);
    world->clients.push_back(client);
  }
  auto* op = new ActivateOperation<World>(world, setup.activateResult, client);
  handler->AddRef();
  if (operation) {
    op->AddRef();
    *operation = op;
  }
  if (setup.completes) {
    std::lock_guard lock(world->mutex);
    world->activations.push_back({handler, op, world->seconds(Clock::now()) + setup.delay});
    world->wake.notify_all();
  } else {
    {
      std::lock_guard lock(world->mutex);
      world->abandoned.push_back(handler);
    }
    op->Release();
  }
  return S_OK;
}

}  // namespace korvane::audio::sim
