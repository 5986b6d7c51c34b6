#pragma once
// The system's local time zone.

#include "support/time.h"

namespace platform {

/// The local zone's offset from UTC at `t`, in seconds east of UTC (3600 for UTC+1, -18000 for
/// UTC-5). The zone is the system's, as TZ names it when set; it is read anew on every call, so
/// a changed TZ takes effect at once.
[[nodiscard]] long utc_offset_seconds(support::time::SystemTime t);

}  // namespace platform
