/*
 * Matches a request's method and path against the registered routes and runs the chosen route's
 * guards and then its handler. Patterns are split into segments once, at registration; request
 * paths are walked as views, and ":name" segments capture percent-decoded text. match serves both
 * handle, which answers a whole request, and judge_head, which decides on the head alone.
 * judge_head marks a request whose guards pass, so a later handle does not run them again. Routing
 * failures become 404, 405 or 400 answers without reaching a handler.
 */
#include "support/http/router.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/log.h"
#include "support/text.h"

namespace support::http {

namespace {

// Splits a pattern into the segments that match compares against, keeping empty ones: "/cmd/:name"
// gives "cmd" and ":name", "/" gives one empty segment, and "/a/" gives "a" and an empty one.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == path.npos ? slash : slash - start));
    if (slash == path.npos) break;
    start = slash + 1;
  }
  return out;
}

// The segments of a request path as views into it, in order: "/a/b" gives "a" and "b", "/"
// gives one empty segment, as split_path does, without a copy per request.
class Segments {
 public:
  // The count is one more than the slashes after the leading one, so "/a/b" counts 2 and "/"
  // counts 1, the same sizes split_path gives; match compares sizes before it walks a path.
  explicit Segments(std::string_view path)
      : rest_(path.starts_with('/') ? path.substr(1) : path),
        count_(1 + static_cast<std::size_t>(std::count(rest_.begin(), rest_.end(), '/'))) {}

  [[nodiscard]] std::size_t size() const { return count_; }

  /// Walks the segments from the first; each call to `next` gives the following one.
  class Cursor {
   public:
    explicit Cursor(std::string_view rest) : rest_(rest) {}
    std::string_view next() {
      const std::size_t slash = rest_.find('/');
      const std::string_view segment = rest_.substr(0, slash);
      rest_ = slash == rest_.npos ? std::string_view() : rest_.substr(slash + 1);
      return segment;
    }

   private:
    std::string_view rest_;
  };
  [[nodiscard]] Cursor cursor() const { return Cursor(rest_); }

 private:
  std::string_view rest_;
  std::size_t count_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wraps an answer that is already known in an awaitable, so handle, which is not itself a
// coroutine, can return either this or the handler's own awaitable.
boost::asio::awaitable<Response> respond(Response response) { co_return response; }

}  // namespace

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // A '%' needs two characters after it, and both must be hex digits; otherwise it is copied as
    // it is, so "100%" stays "100%".
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += segment[i];
  }
  // The check runs on the decoded bytes, so a lone "%FF" fails the whole segment.
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The shared_ptr stays in the coroutine frame for the whole await, so the handler outlives its
// answer even if every other owner lets go.
boost::asio::awaitable<Response> answer_or_internal_error(std::shared_ptr<const Handler> app,
                                                          Request request) {
  co_return co_await answer_or_internal_error(app.get(), std::move(request));
}

boost::asio::awaitable<Response> answer_or_internal_error(const Handler* app, Request request) {
  try {
    co_return co_await (*app)(std::move(request));
  } catch (const std::exception& e) {
    log::error("nimo_bridge::http", "handler failed: {}", e.what());
  }
  co_return Response::internal_error();
}

Router& Router::route(std::string method, std::string pattern, Handler handler) {
  routes_.push_back({std::move(method), split_path(pattern), std::move(handler)});
  return *this;
}

// Adds the guard only to the routes present now: a route added afterwards with route or merge runs
// without it, so call this once the group's routes are in.
Router& Router::guard(const Guard& guard) {
  for (auto& route : routes_) route.guards.push_back(guard);
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& route : other.routes_) routes_.push_back(std::move(route));
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path,
                            std::map<std::string, std::string, std::less<>>& params) const {
  const Segments segments(path);
  bool path_known = false;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool same = true;
    std::map<std::string, std::string, std::less<>> captured;
    std::optional<std::string> bad_segment;  // the capture's name
    Segments::Cursor cursor = segments.cursor();
    for (std::size_t i = 0; i < segments.size() && same; ++i) {
      const auto& want = route.segments[i];
      const std::string_view segment = cursor.next();
      // A capture needs a non-empty segment; literal segments are compared against the raw,
      // undecoded text, so "%61" never equals "a".
      if (want.starts_with(':')) {
        if (segment.empty()) {
          same = false;
        } else if (auto decoded = percent_decode_segment(segment)) {
          captured.emplace(want.substr(1), std::move(*decoded));
        } else {
          // A segment that fails to decode does not end the walk: if the route's literals match,
          // it answers 400 before its method is looked at.
          bad_segment = want.substr(1);
        }
      } else {
        same = want == segment;
      }
    }
    if (!same) continue;
    if (bad_segment) {
      return {MatchKind::bad_path, nullptr, nullptr,
              fmt::format("Invalid URL: Invalid UTF-8 in `{}`", *bad_segment)};
    }
    path_known = true;
    if (route.method == method || (method == "HEAD" && route.method == "GET")) {
      params = std::move(captured);
      return {MatchKind::found, &route.handler, &route.guards, {}, route.method != "GET"};
    }
  }
  // Example: with only GET "/cmd/:name" registered, "POST /cmd/x" matches the path but not the
  // method, so path_known is true and the answer is 405; "GET /other" gives 404.
  return {path_known ? MatchKind::method_not_allowed : MatchKind::not_found, nullptr, nullptr, {}};
}

namespace {

std::optional<Response> first_refusal(const std::vector<Guard>& guards, Request& request) {
  for (const auto& guard : guards)
    if (auto refused = guard(request)) return refused;
  return std::nullopt;
}

// The answer that routing alone gives a request its routes cannot take.
Response routing_answer(const Router::Match& found) {
  switch (found.kind) {
    case Router::MatchKind::method_not_allowed:
      return Response::empty(405);
    case Router::MatchKind::bad_path:
      return Response::text(400, found.error);
    case Router::MatchKind::found:
    case Router::MatchKind::not_found:
      break;
  }
  return Response::empty(404);
}

}  // namespace

boost::asio::awaitable<Response> Router::handle(Request request) const {
  auto found = match(request.method, request.path, request.params);
  if (found.kind != MatchKind::found) return respond(routing_answer(found));
  // guards_passed is set by judge_head, so guards that already ran on the head, and may have
  // attached values, are not run a second time.
  if (!request.guards_passed) {
    if (auto refused = first_refusal(*found.guards, request)) return respond(std::move(*refused));
  }
  return (*found.handler)(std::move(request));
}

HeadVerdict Router::judge_head(Request& head) const {
  auto found = match(head.method, head.path, head.params);
  if (found.kind != MatchKind::found)
    return {.kind = HeadVerdict::Kind::answered, .answer = routing_answer(found)};
  if (auto refused = first_refusal(*found.guards, head))
    return {.kind = HeadVerdict::Kind::answered, .answer = std::move(refused)};
  head.guards_passed = true;
  // A route that takes no body, GET or HEAD on a GET route, is answered from the head; any other
  // found route keeps the default read_body verdict.
  if (!found.takes_body) return {.kind = HeadVerdict::Kind::skip_body};
  return {};
}

}  // namespace support::http
