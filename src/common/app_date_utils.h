#pragma once

#include <cstdint>
#include <string>

namespace veltra {

// Milliseconds since 1970-01-01 00:00:00 UTC.
using TUnixTimestamp = int64_t;

// Whole days since 1899-12-30 00:00 plus the fraction of the day.
using TDateTime = double;

inline constexpr double UnixDateDelta = 25569.0;
inline constexpr double MSecsPerDay = 86400000.0;

// IMF-fixdate (RFC 1123) of a UTC time in whole seconds since 1970, the form of HTTP's date
// headers: "Sun, 06 Nov 1994 08:49:37 GMT". Raises "date out of range" past the calendar.
std::string FormatHTTPDate(int64_t UnixSeconds);

namespace UnixTimestamp {

// The current system time in UTC, millisecond resolution.
TUnixTimestamp Now();

// value / 1000 in double precision, truncated toward zero.
int64_t ToSeconds(TUnixTimestamp value);

// When isUtc is false the date-time is local time and is first shifted by the local
// zone's offset at that moment. Rounds to the nearest millisecond, ties to even.
TUnixTimestamp FromDateTime(TDateTime value, bool isUtc);

// value / 86,400,000 + 25569; converted to local time when asUtc is false.
TDateTime ToDateTime(TUnixTimestamp value, bool asUtc);

// The current local time as a date-time.
TDateTime LocalNow();

}  // namespace UnixTimestamp
}  // namespace veltra
