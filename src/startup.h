#pragma once
// The start-up: environment, identity, token checking, background tasks, CORS, settings, the
// shared state, the router, the bind, the server task.

#include <boost/asio/awaitable.hpp>

#include "pairing.h"
#include "support/http/gate.h"
#include "support/result.h"

namespace nimo_bridge {

/// The CORS layer from TAVRA_CORS_ORIGIN, with its log line, plus the Host check.
[[nodiscard]] support::http::GatePolicy build_cors_layer();

/// The same from a given value (unset: nothing), for tests.
[[nodiscard]] support::http::GatePolicy cors_layer_for(const char* value);

/// Whether TAVRA_REQUIRE_AUTH turns tokens on: exactly "1", or "true" in any case.
[[nodiscard]] bool auth_required(const char* value);

/// Runs the start-up to completion; the server then runs on the runtime's workers.
/// Returns the identity as the registration left it.
[[nodiscard]] boost::asio::awaitable<support::Result<BridgeIdentity>> run_bridge_server();

}  // namespace nimo_bridge
