#pragma once
// POST /cmd/:name: the command route.

#include <memory>

#include "state.h"
#include "support/http/router.h"

namespace nimo_bridge::routes {

/// The command route (its token check is added by the start-up).
[[nodiscard]] support::http::Router cmd_routes(std::shared_ptr<AppState> state);

}  // namespace nimo_bridge::routes
