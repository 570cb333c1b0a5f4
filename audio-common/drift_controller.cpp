#include "audio-common/drift_controller.h"

#include <algorithm>
#include <cmath>

namespace korvane::audio {

void DriftController::prepare(double scaleValue, double targetFill, double windowSeconds,
                              double kpValue, double kiValue, double limitValue) {
  scale = scaleValue;
  target = targetFill;
  window = windowSeconds;
  kp = kpValue;
  ki = kiValue;
  limit = limitValue;
  integral = 0.0;
  output = 0.0;
  minFill = 1e300;
  elapsed = 0.0;
  lastMin = -1.0;
  fillSeconds = 0.0;
  lastMean = -1.0;
}

double DriftController::update(double fill, double seconds) {
  minFill = std::min(minFill, fill);
  fillSeconds += fill * seconds;
  elapsed += seconds;
  if (elapsed < window) return output;

  lastMin = minFill;
  lastMean = fillSeconds / elapsed;
  const double error = ((holdMean ? lastMean : minFill) - target) / scale;
  const double candidate = integral + error * elapsed;
  const double p = kp * error;
  const double u = ki * candidate + p;
  // Anti-windup: integrate only while within the limit or while the error pulls back. A
  // non-number is never integrated, so one bad reading cannot stick for the rest of the run.
  if ((std::fabs(u) < limit || (u > 0) != (error > 0)) && std::isfinite(candidate))
    integral = candidate;
  const double v = ki * integral + p;
  output = std::isnan(v) ? -limit : std::clamp(v, -limit, limit);
  minFill = 1e300;
  fillSeconds = 0.0;
  elapsed = 0.0;
  return output;
}

void DriftController::shed(double frames) {
  lastMin -= frames;
  if (lastMean >= 0.0) lastMean -= frames;
  output = std::clamp(ki * integral, -limit, limit);
}

}  // namespace korvane::audio
