#include "routes/cmd.h"

#include <new>
#include <stdexcept>
#include <utility>
#include <variant>

#include "commands/dispatch.h"
#include "support/http/body.h"
#include "support/json.h"

namespace nimo_bridge::routes {

namespace {

support::http::Response reply_of(commands::DispatchResult result) {
  if (!result)
    return support::http::Response::json_text(unsigned(result.error().status),
                                              support::json::dump_compact(result.error().body()));
  if (auto* text = std::get_if<commands::PrewrittenJson>(&*result))
    return support::http::Response::json_text(200, std::move(text->text));
  return support::http::Response::json_text(
      200, support::json::dump_compact(std::get<nlohmann::json>(*result)));
}

boost::asio::awaitable<support::http::Response> cmd_handler(support::http::Request request,
                                                            std::shared_ptr<AppState> state) {
  std::string name = request.params["name"];
  // A request must not need more memory than there is: reading its body, the command's work
  // (a huge file) and the reply's text (as large as the file it carries, and more). When it
  // does, that request fails in the commands' error form and the bridge goes on; unwinding has
  // freed what the request held by the time this reply is built. Other exceptions are bugs and
  // stay the server's concern.
  try {
    // Whatever is wrong with the body counts as no body; a command that needs arguments then
    // reports the decode failure itself.
    nlohmann::json args = support::http::lenient_json_body(request);
    auto result = co_await commands::dispatch_command(name, std::move(args), std::move(state),
                                                      request.client);
    co_return reply_of(std::move(result));
  } catch (const std::bad_alloc& error) {
    co_return reply_of(std::unexpected(commands::out_of_memory_json(name, error)));
  } catch (const std::length_error& error) {
    co_return reply_of(std::unexpected(commands::out_of_memory_json(name, error)));
  }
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
