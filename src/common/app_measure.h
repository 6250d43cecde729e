#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltra {

// Named step durations for log lines: Start, then Step("Validate: %dms") after each step;
// ToString joins the step texts with ", ". A value: each user keeps its own.
struct TMeasure {
  std::vector<std::string> V;  // the step texts
  uint32_t StartTime = 0;      // millisecond tick counts, unsigned 32-bit (they wrap)
  uint32_t StopTime = 0;

  static TMeasure Start();
  void Stop();
  // Appends Text with its "%d" replaced by the milliseconds since the last stop ("%%" is
  // a percent sign) and returns a copy of the measure.
  TMeasure Step(const std::string& Text);
  uint32_t Elapsed() const { return StopTime - StartTime; }
  std::string ToString() const;

  // The tick source: milliseconds of a monotonic clock, truncated to 32 bits. Tests may
  // replace it; nullptr restores the clock.
  using TTickSource = uint32_t (*)();
  static void SetTickSource(TTickSource source);
  static uint32_t TickCount();
};

}  // namespace veltra
