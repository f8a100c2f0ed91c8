#pragma once
// Wall-clock instants with the zone offset they are shown in, and their
// RFC 3339 text.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorbel {

// A wall-clock instant with nanosecond precision and the zone offset it is
// shown in. The default value is the unset time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01 UTC

  int64_t seconds = kZeroSeconds;  // since the Unix epoch, UTC
  int32_t nanos = 0;               // 0..999999999
  int32_t offset = 0;              // seconds east of UTC

  static Time now();                            // the clock, local offset
  static Time fromUnixMillisLocal(int64_t ms);  // local offset
  static Time fromUnixNanosLocal(int64_t ns);

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  int64_t unixMillis() const;  // fraction of a millisecond dropped
  int64_t unixNanos() const;
  // Same instant, same offset.
  bool operator==(const Time&) const = default;
};

// Local offset of the machine (TZ decides) at the given instant.
int32_t localOffsetAt(int64_t unixSeconds);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for a
// zero offset.
std::string formatRFC3339(const Time& t);
void appendRFC3339(std::string& out, const Time& t);
Result<Time> parseRFC3339(std::string_view s);

}  // namespace quorbel
