/*
 * Reads the zone offset from the C library's local-time conversion of the given second.
 */
#include "platform/time_zone.h"

#include <ctime>

namespace platform {

long utc_offset_seconds(support::time::SystemTime t) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm local{};
  ::tzset();
  // A failed conversion reports offset 0.
  if (::localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace platform
