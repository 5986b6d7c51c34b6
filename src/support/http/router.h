#pragma once
// Routing on the neutral request: paths with ":name" segments, HEAD on every GET route, 404
// without a body for unknown paths, 405 for a known path with another method.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/http/message.h"

namespace support::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

/// Runs `app` on the request. A handler must answer with a value; one that throws still gets the
/// client an answer, a 500, and the failure goes to the log.
[[nodiscard]] boost::asio::awaitable<Response> answer_or_internal_error(
    std::shared_ptr<const Handler> app, Request request);
/// The same, for a caller that keeps `app` alive until the answer is given. It spares each
/// request an update of the count that the threads of every connection share.
[[nodiscard]] boost::asio::awaitable<Response> answer_or_internal_error(const Handler* app,
                                                                        Request request);

/// A check that decides on a request's head alone (its method, target and headers, never its
/// body): an answer refuses the request, nothing lets it go on. It may attach values for the
/// handler (the token check attaches the claims). Because it needs no body, the server can run it
/// as soon as a head is in, and refuse a request before its body is read.
using Guard = std::function<std::optional<Response>(Request&)>;

/// What the server does with a request once its head is in, before any of its body is read.
struct HeadVerdict {
  enum class Kind {
    read_body,  // the route takes a body: read it, then run the handler
    skip_body,  // the route takes none: answer from the head and keep nothing of the body
    answered    // the head alone decides the answer (`answer`): a refusal, or a preflight
  };
  Kind kind = Kind::read_body;
  std::optional<Response> answer;
};

/// Judges a request on its head alone, as `HeadVerdict` says.
using HeadJudge = std::function<HeadVerdict(Request&)>;

class Router {
 public:
  /// Adds a route; `pattern` is "/cmd/:name" style. Routes registered later never shadow
  /// earlier ones for the same method and pattern.
  Router& route(std::string method, std::string pattern, Handler handler);
  Router& get(std::string pattern, Handler handler) {
    return route("GET", std::move(pattern), std::move(handler));
  }
  Router& post(std::string pattern, Handler handler) {
    return route("POST", std::move(pattern), std::move(handler));
  }

  /// Every route of this router checks `guard` before its handler runs (a route group's guard).
  Router& guard(const Guard& guard);

  /// Takes over the routes of another group.
  Router& merge(Router other);

  /// Finds the route, runs its guards and then its handler.
  [[nodiscard]] boost::asio::awaitable<Response> handle(Request request) const;

  /// The verdict on a request's head: routing's own answers (an unknown path, another method, a
  /// path that is not UTF-8) and the first guard's refusal are given on the head; a GET route
  /// takes no body; any other route reads its body.
  [[nodiscard]] HeadVerdict judge_head(Request& head) const;

  enum class MatchKind { found, method_not_allowed, not_found, bad_path };
  struct Match {
    MatchKind kind;
    const Handler* handler = nullptr;
    const std::vector<Guard>* guards = nullptr;
    std::string error;  // for bad_path: "Invalid URL: ..."
    /// For found: the route reads a request body (a GET route, which HEAD shares, reads none).
    bool takes_body = false;
  };
  /// The route for a method and path; fills `params` with the percent-decoded captures.
  [[nodiscard]] Match match(std::string_view method, std::string_view path,
                            std::map<std::string, std::string, std::less<>>& params) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":name" marks a capture
    Handler handler;
    std::vector<Guard> guards;
  };
  std::vector<Route> routes_;
};

/// Percent-decodes one path segment; nothing when the bytes are not UTF-8.
[[nodiscard]] std::optional<std::string> percent_decode_segment(std::string_view segment);

}  // namespace support::http
