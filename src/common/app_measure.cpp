/*
 * Times named steps with a replaceable 32-bit millisecond tick source. Start sets both stamps to
 * one tick. Each Step stops, fills its text with the ticks since the previous stop and appends it,
 * and ToString joins the texts. The source sits in an atomic, so tests can swap it while other
 * threads read ticks.
 */
#include "common/app_measure.h"

#include <atomic>
#include <chrono>

namespace veltra {

namespace {

uint32_t SteadyTicks() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::atomic<TMeasure::TTickSource> gTickSource{&SteadyTicks};

// Text with the first "%d" replaced by value and "%%" by "%".
std::string FormatStep(const std::string& text, uint32_t value) {
  std::string out;
  out.reserve(text.size() + 10);
  bool done = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Only the first %d is filled. Any later %d, and a lone % at the end, are copied as they
      // are.
      if (text[i + 1] == 'd' && !done) {
        out += std::to_string(value);
        done = true;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

void TMeasure::SetTickSource(TTickSource source) { gTickSource.store(source ? source : &SteadyTicks); }

uint32_t TMeasure::TickCount() { return gTickSource.load()(); }

TMeasure TMeasure::Start() {
  TMeasure m;
  m.StopTime = TickCount();
  m.StartTime = m.StopTime;
  return m;
}

void TMeasure::Stop() { StopTime = TickCount(); }

TMeasure TMeasure::Step(const std::string& Text) {
  const uint32_t last = StopTime;
  Stop();
  // Unsigned subtraction stays right across a wrap: last 4294967290 and now 6 give 12.
  V.push_back(FormatStep(Text, StopTime - last));
  return *this;
}

std::string TMeasure::ToString() const {
  std::string out;
  for (size_t i = 0; i < V.size(); ++i) {
    if (i) out += ", ";
    out += V[i];
  }
  return out;
}

}  // namespace veltra
