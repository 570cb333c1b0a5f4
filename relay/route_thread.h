#pragma once
// One audio thread for a whole route, where the capture is event-driven and both streams are
// shared in short periods of their own:
// each capture packet is processed and written to the output in the same wake-up, as a sound
// server's own loopback does, so that the capture, the signal chain and the output queue follow
// one another without a thread hand-over. The output is kept at its queue (one capture packet,
// what the sink takes ahead, and a margin of at least one render period that grows at once when
// packets come late and shrinks slowly after: capture_lateness.h); the drift controller holds the
// mean of the whole queue, the FIFO and the output's, at the target and that queue.
#include "relay/capture_thread.h"
#include "relay/render_thread.h"

namespace korvane::relay {

// The thread body. Starts both streams (in periods of their own the output once the capture has
// sent its first packet, in the capture's cycle the output first) and stops both itself; a failed
// start or a failed device call ends the run (startFailed or deviceLost, with stopRun).
void routeThreadMain(CaptureContext capture, RenderContext render);

}  // namespace korvane::relay
