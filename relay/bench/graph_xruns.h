#pragma once
// The xruns of a PipeWire graph as the graph itself counts them: each driver keeps a count of its
// cycles that did not finish in time, which the daemon's profiler reports with every cycle (what
// pw-top shows as ERR). Read by listening to the profiler of the daemon that PIPEWIRE_REMOTE
// names for a moment.
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace graph_xruns {

// Driver node id -> the driver's xrun count.
using Counts = std::map<std::uint32_t, std::int64_t>;

namespace detail {

struct Reader {
  pw_main_loop* loop = nullptr;
  pw_registry* registry = nullptr;
  pw_proxy* profiler = nullptr;
  spa_hook registryListener{}, profilerListener{};
  Counts counts;
  int reports = 0;
};

inline void onProfile(void* data, const spa_pod* pod) {
  auto* r = static_cast<Reader*>(data);
  if (!pod || !spa_pod_is_struct(pod)) return;
  // A struct of one object per driver that ran, each with the driver's properties.
  const void* body = SPA_POD_BODY_CONST(pod);
  const std::uint32_t size = SPA_POD_BODY_SIZE(pod);
  for (auto* o = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, o);
       o = static_cast<const spa_pod*>(spa_pod_next(o))) {
    if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler)) continue;
    std::optional<std::int64_t> xruns;
    std::optional<std::uint32_t> driver;
    const auto* object = reinterpret_cast<const spa_pod_object*>(o);
    for (const spa_pod_prop* p = spa_pod_prop_first(&object->body);
         spa_pod_prop_is_inside(&object->body, SPA_POD_BODY_SIZE(object), p);
         p = spa_pod_prop_next(p)) {
      if (p->key == SPA_PROFILER_info) {
        int64_t counter = 0;
        float fast = 0, medium = 0, slow = 0;
        int32_t count = 0;
        if (spa_pod_parse_struct(&p->value, SPA_POD_Long(&counter), SPA_POD_Float(&fast),
                                 SPA_POD_Float(&medium), SPA_POD_Float(&slow),
                                 SPA_POD_Int(&count)) >= 0)
          xruns = count;
      } else if (p->key == SPA_PROFILER_driverBlock) {
        int32_t id = 0;
        const char* name = nullptr;
        if (spa_pod_parse_struct(&p->value, SPA_POD_Int(&id), SPA_POD_String(&name)) >= 0)
          driver = static_cast<std::uint32_t>(id);
      }
    }
    if (xruns && driver) {
      r->counts[*driver] = *xruns;
      ++r->reports;
    }
  }
}

inline void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                     const spa_dict*) {
  auto* r = static_cast<Reader*>(data);
  if (r->profiler || std::string_view(type) != PW_TYPE_INTERFACE_Profiler) return;
  r->profiler = static_cast<pw_proxy*>(
      pw_registry_bind(r->registry, id, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
  if (!r->profiler) return;
  static const pw_profiler_events events = [] {
    pw_profiler_events e{};
    e.version = PW_VERSION_PROFILER_EVENTS;
    e.profile = &onProfile;
    return e;
  }();
  pw_proxy_add_object_listener(r->profiler, &r->profilerListener, &events, r);
}

}  // namespace detail

// The counts of the drivers that ran while the profiler was listened to (`listen` long); empty
// where no daemon or no profiler answered.
inline Counts read(std::chrono::milliseconds listen = std::chrono::milliseconds(1500)) {
  pw_init(nullptr, nullptr);
  detail::Reader r;
  r.loop = pw_main_loop_new(nullptr);
  if (!r.loop) return {};
  pw_context* context = pw_context_new(pw_main_loop_get_loop(r.loop), nullptr, 0);
  // The profiler's messages are read by its module's protocol part, loaded on this side too.
  if (context) pw_context_load_module(context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (core) {
    r.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = &detail::onGlobal;
      return e;
    }();
    pw_registry_add_listener(r.registry, &r.registryListener, &events, &r);
    spa_source* timer = pw_loop_add_timer(
        pw_main_loop_get_loop(r.loop),
        [](void* data, std::uint64_t) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); },
        r.loop);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(listen).count();
    timespec value{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pw_loop_update_timer(pw_main_loop_get_loop(r.loop), timer, &value, nullptr, false);
    pw_main_loop_run(r.loop);
    if (r.profiler) pw_proxy_destroy(r.profiler);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(r.registry));
    pw_core_disconnect(core);
  }
  if (context) pw_context_destroy(context);
  pw_main_loop_destroy(r.loop);
  return r.counts;
}

// The xruns counted between two reads (a driver first seen in the second counts from 0).
inline std::int64_t since(const Counts& before, const Counts& after) {
  std::int64_t sum = 0;
  for (const auto& [driver, count] : after) {
    const auto was = before.find(driver);
    sum += count - (was == before.end() ? 0 : std::min(was->second, count));
  }
  return sum;
}

}  // namespace graph_xruns
