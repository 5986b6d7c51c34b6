#pragma once
// For tests that talk to the cloud or another service: the stand-in server, a port nothing
// listens on, and a way to run one coroutine to its end (support/run_awaitable.h).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/local_http_server.h"
#include "support/run_awaitable.h"

namespace test_support {

/// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace test_support
