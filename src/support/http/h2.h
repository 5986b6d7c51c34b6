#pragma once
// HTTP/2 over cleartext for clients that open it directly (prior knowledge): an nghttp2 server
// session bridged to the same neutral Request and Response as the HTTP/1.1 server.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "support/http/connection_place.h"
#include "support/http/server.h"

namespace support::http {

/// The client connection preface that opens HTTP/2 with prior knowledge.
inline constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// Serves one connection whose first bytes (`received`, the preface included) have been read
/// already. Returns when the connection ends; a protocol error ends only this connection.
/// `place` is the connection's place in the accept loop (may be null): kept up to date, and
/// closable from there.
[[nodiscard]] boost::asio::awaitable<void> serve_h2(boost::beast::tcp_stream stream,
                                                    std::string received,
                                                    std::shared_ptr<const ServerShare> share,
                                                    std::shared_ptr<ConnectionPlace> place);

}  // namespace support::http
