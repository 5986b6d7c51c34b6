#pragma once
// Requests as the gate sees them, for the tests of the gate and of start-up's policy.

#include <initializer_list>
#include <string>

#include "support/http/message.h"

namespace test_support {

/// A request for /cmd/x with `method` and exactly `headers`.
inline support::http::Request gate_request(std::string method,
                                           std::initializer_list<support::http::Header> headers) {
  support::http::Request request;
  request.method = std::move(method);
  request.path = "/cmd/x";
  for (const auto& h : headers) request.headers.add(h.name, h.value);
  return request;
}

/// The Host field of a request made on this machine.
inline const support::http::Header loopback_host{"Host", "127.0.0.1:47711"};

}  // namespace test_support
