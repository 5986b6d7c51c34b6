#include "routes/cmd.h"

#include "commands/dispatch.h"
#include "support/http/body.h"
#include "support/json.h"

namespace nimo_bridge::routes {

namespace {

boost::asio::awaitable<support::http::Response> cmd_handler(support::http::Request request,
                                                            std::shared_ptr<AppState> state) {
  // Whatever is wrong with the body counts as no body; a command that needs arguments then
  // reports the decode failure itself.
  nlohmann::json args = support::http::lenient_json_body(request);
  std::string name = request.params["name"];
  auto result = co_await commands::dispatch_command(std::move(name), std::move(args), std::move(state));
  if (result) co_return support::http::Response::json_text(200, support::json::dump_compact(*result));
  co_return support::http::Response::json_text(unsigned(result.error().status),
                                               support::json::dump_compact(result.error().body()));
}

}  // namespace

support::http::Router cmd_routes(std::shared_ptr<AppState> state) {
  support::http::Router router;
  router.post("/cmd/:name", [state](support::http::Request request) {
    return cmd_handler(std::move(request), state);
  });
  return router;
}

}  // namespace nimo_bridge::routes
