#pragma once
// One audio thread for a whole route, where the capture is event-driven and both streams are
// shared in short periods of their own:
// each capture packet is processed and written to the output in the same wake-up, as a sound
// server's own loopback does, so that the capture, the signal chain and the output queue follow
// one another without a thread hand-over. The output is kept at its queue (one render period, one
// capture packet and what the sink takes ahead); the drift controller holds the mean of the whole
// queue, the FIFO and the output's, at the target and that queue.
#include "relay/capture_thread.h"
#include "relay/render_thread.h"

namespace korvane::relay {

// The thread body. Starts the output, then the capture, and stops both itself; a failed start or
// a failed device call ends the run (startFailed or deviceLost, with stopRun).
void routeThreadMain(CaptureContext capture, RenderContext render);

}  // namespace korvane::relay
