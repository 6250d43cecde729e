#include "common/app_date_utils.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/app_types.h"

namespace veltra::UnixTimestamp {

namespace {

// Offset of local time from UTC, in seconds, at the given UTC second.
int64_t LocalOffsetAtUtc(int64_t utcSeconds) {
  const time_t t = static_cast<time_t>(utcSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

// Offset of local time from UTC, in seconds, for a wall-clock local second count.
int64_t LocalOffsetAtLocal(int64_t localSeconds) {
  // Solve utc + offset(utc) = local; two passes settle on the zone's rule for that moment.
  int64_t offset = LocalOffsetAtUtc(localSeconds);
  offset = LocalOffsetAtUtc(localSeconds - offset);
  return offset;
}

}  // namespace

TUnixTimestamp Now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t ToSeconds(TUnixTimestamp value) {
  return static_cast<int64_t>(std::trunc(static_cast<double>(value) / 1000.0));
}

TUnixTimestamp FromDateTime(TDateTime value, bool isUtc) {
  double dt = value;
  if (!isUtc) {
    const double localMs = (value - UnixDateDelta) * MSecsPerDay;
    const int64_t offset = LocalOffsetAtLocal(static_cast<int64_t>(std::floor(localMs / 1000.0)));
    dt = value - static_cast<double>(offset) * 1000.0 / MSecsPerDay;
  }
  // nearbyint rounds half to even under the default rounding mode.
  return static_cast<TUnixTimestamp>(std::nearbyint((dt - UnixDateDelta) * MSecsPerDay));
}

TDateTime ToDateTime(TUnixTimestamp value, bool asUtc) {
  double dt = static_cast<double>(value) / MSecsPerDay + UnixDateDelta;
  if (!asUtc) {
    const int64_t offset = LocalOffsetAtUtc(static_cast<int64_t>(std::floor(value / 1000.0)));
    dt += static_cast<double>(offset) * 1000.0 / MSecsPerDay;
  }
  return dt;
}

TDateTime LocalNow() { return ToDateTime(Now(), false); }

}  // namespace veltra::UnixTimestamp

namespace veltra {

std::string FormatHTTPDate(int64_t UnixSeconds) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(UnixSeconds);
  struct tm utc {};
  if (!gmtime_r(&t, &utc)) Fail("date out of range");
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace veltra
