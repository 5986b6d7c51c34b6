#pragma once
// What the route tests share: a POST /external through a router, run to its answer; the text of
// an answer; and the refusal a forwarding route gives a host it does not forward to.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/http/message.h"
#include "support/http/router.h"

namespace nimo_bridge::routes {

/// POST /external {"url": `url`}, with `x-tavra-format: format` when given.
inline support::http::Response post_external(const support::http::Router& router,
                                             const std::string& url,
                                             std::optional<std::string> format = std::nullopt) {
  boost::asio::io_context context;
  support::http::Request request{.method = "POST", .target = "/external", .path = "/external"};
  request.headers.add("content-type", "application/json");
  if (format) request.headers.add("x-tavra-format", *format);
  request.body = nlohmann::json{{"url", url}}.dump();
  auto future =
      boost::asio::co_spawn(context, router.handle(std::move(request)), boost::asio::use_future);
  context.run();
  return future.get();
}

/// The body of an answer that was sent whole.
inline std::string body_of(const support::http::Response& reply) {
  return std::get<std::string>(reply.body);
}

/// The refusal of a host that the forwarding routes do not reach.
inline std::string not_allowed(std::string_view host) {
  return fmt::format("host '{}' not allowed — configure remote backends via settings", host);
}

}  // namespace nimo_bridge::routes
