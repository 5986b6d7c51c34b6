#pragma once
// The neutral request and response that every protocol front end (HTTP/1.1, HTTP/2) produces
// and consumes. Routing, CORS and the token check see only these types.

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"
#include "support/text.h"

namespace support::http {

struct Header {
  std::string name;
  std::string value;
};

/// Header fields in arrival order; names compare ASCII case-insensitively.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> init) : fields_(init) {}

  /// The first value of `name`, if any.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
  /// Adds a field beside any existing ones of the same name.
  void add(std::string name, std::string value);
  /// Replaces every field of that name by one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Header> fields_;
};

/// Header names and other protocol words compare without ASCII case.
[[nodiscard]] inline bool iequals(std::string_view a, std::string_view b) {
  return text::iequals_ascii(a, b);
}

enum class Tab { allowed, refused };
enum class ObsText { allowed, refused };  // the bytes 0x80 to 0xFF

/// Which bytes besides visible ASCII and the space a header value may hold here. The default is
/// the protocol's own rule; a value that is passed on or compared as text may be held narrower.
struct FieldValueRules {
  Tab tab = Tab::allowed;
  ObsText obs_text = ObsText::allowed;
};

/// No control character but (by default) the tab, no DEL: nothing that could end the header line.
[[nodiscard]] bool is_field_value(std::string_view value, FieldValueRules rules = {});

/// The bytes that would end a line of a header block, or the block itself: CR, LF and NUL.
inline constexpr std::string_view line_breaking_bytes("\r\n\0", 3);

/// Whether a value holds one of `line_breaking_bytes`; most values hold none and are written as
/// they are.
[[nodiscard]] inline bool breaks_header_line(std::string_view value) {
  return value.find_first_of(line_breaking_bytes) != std::string_view::npos;
}

/// The value without its CR, LF and NUL bytes: what an answer's header carries, whatever an
/// upstream sent, so that no value we write breaks the header block.
[[nodiscard]] std::string without_line_breaks(std::string_view value);

/// Whether a status has the three digits that a status line writes (RFC 9110 15: 100 to 999).
[[nodiscard]] constexpr bool is_status_code(unsigned status) {
  return status >= 100 && status <= 999;
}

/// Whether the client that sent a request is still there, for handlers whose work is worth
/// stopping once nobody waits for its answer. A connection watches for its client only after a
/// handler asks, so requests that never ask cost nothing.
class ClientPresence {
 public:
  virtual ~ClientPresence() = default;
  /// A token that is stopped once the client has gone: it closed its connection (or its
  /// sending side) or reset its stream. Ask on the executor the handler was started on.
  [[nodiscard]] virtual std::stop_token watch() = 0;
};

struct Request {
  std::string method;  // upper case as sent: "GET", "POST", "OPTIONS"
  std::string target;  // path and query as sent, still percent-encoded
  std::string path;    // the target without its query
  std::string query;   // after "?", without it; empty when none
  Headers headers;
  std::string body;
  /// The body was longer than the server's limit; `body` then holds nothing.
  bool body_too_large = false;
  /// The body could not be read to its end (the client stopped short of its length, or sent a
  /// malformed chunk): why, in the reader's words. `body` then holds nothing.
  std::optional<std::string> body_error;
  /// The `:name` captures of the matched route, percent-decoded.
  std::map<std::string, std::string, std::less<>> params;
  /// Values that guards attach for the handlers after them (the token's claims).
  std::shared_ptr<const void> claims;
  /// Set by the router once this request's guards have let its head through, before its body
  /// was read: they are not run again (a token is verified once), and `claims` holds what they
  /// attached. Never set from anything the client sends.
  bool guards_passed = false;
  /// The connection's watch on its client, while the request is being answered; null for a
  /// request that no connection carries.
  ClientPresence* client = nullptr;

  /// See support::http::client_gone.
  [[nodiscard]] std::stop_token client_gone() const;
};

/// A token that is stopped once the client has gone (see ClientPresence); one that never stops
/// without a watch (a request that no connection carries). Asking sets the watch going.
[[nodiscard]] inline std::stop_token client_gone(ClientPresence* client) {
  return client ? client->watch() : std::stop_token();
}

inline std::stop_token Request::client_gone() const { return http::client_gone(client); }

/// A response body produced piece by piece. `next` yields the next piece, an empty optional at
/// the end, or an error, after which the connection is cut. The writer awaits each piece only
/// after the previous one was written, which is how a slow client slows the producer down.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
  /// Returns a piece the writer is done with, so that its memory can carry a later piece in
  /// place of a fresh allocation. A stream may keep it or drop it.
  virtual void give_back(std::string /*piece*/) {}
  /// The writer will ask for nothing for a while (its client takes nothing): the stream may stop
  /// producing, and holding, until the next call to `next`.
  virtual void hold_back() {}
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, std::shared_ptr<BodyStream>> body;

  [[nodiscard]] bool is_stream() const { return body.index() == 1; }
  /// Whether the status is one whose answer has no content (RFC 9110 6.4.1: 1xx, 204 and 304):
  /// such an answer goes out with no body and no framing for one.
  [[nodiscard]] bool has_no_content() const {
    return status < 200 || status == 204 || status == 304;
  }

  /// A whole body with its Content-Type.
  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response json_text(unsigned status, std::string body);
  /// A status with no body and no Content-Type.
  static Response empty(unsigned status);
  /// The 500 of a handler that failed: a client always gets an answer it can read.
  static Response internal_error();
};

/// Makes `response` one that can be written: an answer whose status is no status code (see
/// is_status_code) comes from a handler with a bug, and goes out as Response::internal_error().
/// Every answer passes here before its head is written, on either protocol.
void make_writable(Response& response);

}  // namespace support::http
