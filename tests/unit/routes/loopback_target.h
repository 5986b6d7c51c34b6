#pragma once
// A listener on 127.0.0.2 that only counts the connections it gets: the loopback service an
// attacker would like a forwarding route to reach. A count of 0 shows nothing got there.

#include <optional>
#include <stdexcept>

#include "support/local_http_server.h"

namespace nimo_bridge::routes {

class LoopbackTarget {
 public:
  LoopbackTarget() {
    try {
      // Every connection is closed as soon as it is counted.
      server_.emplace([](test_support::HttpConnection&) {},
                      test_support::LocalHttpServerOptions{.address = "127.0.0.2"});
    } catch (const std::runtime_error&) {
      // Not bound: the test says so through bound().
    }
  }
  [[nodiscard]] bool bound() const { return server_.has_value(); }
  [[nodiscard]] int port() const { return server_ ? server_->port() : 0; }
  [[nodiscard]] int accepted() const { return server_ ? server_->connections() : 0; }

 private:
  std::optional<test_support::LocalHttpServer> server_;
};

}  // namespace nimo_bridge::routes
