#pragma once
// HTTP/1.1 over one accepted connection: requests read one after another into the neutral
// Request, each answered with the neutral Response (whole or streamed) before the next is read.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/http/connection_place.h"
#include "support/http/server.h"

namespace support::http {

/// Serves `socket` to its end. A connection whose first bytes are the HTTP/2 preface is handed
/// to serve_h2 instead. `place` is the connection's place in the accept loop: kept up to date,
/// and closable from there.
[[nodiscard]] boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket,
                                                       std::shared_ptr<const ServerShare> share,
                                                       std::shared_ptr<ConnectionPlace> place);

}  // namespace support::http
