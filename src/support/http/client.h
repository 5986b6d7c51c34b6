#pragma once
// The one HTTP client of the bridge, over libcurl. A client is configured per request: a total
// time limit (connect, send, answer and body together), an optional user agent, redirects
// followed up to 10, only to http or https and only where the caller's check allows, and the
// proxy settings of the environment (`<scheme>_proxy`, `all_proxy`, `no_proxy`, lower-case
// first; never for loopback targets).
//
// Every request opens its own connections and closes them when it ends. Requests speak
// HTTP/1.1, so a reply always has the server's reason phrase; bodies pass through as sent
// (no Accept-Encoding is added and nothing is decompressed).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/message.h"
#include "support/result.h"

namespace support::http::client {

/// Decides whether the client may connect to an address it resolved (textual IP, "1.2.3.4" or
/// "::1"). Called before every connection, each redirect hop included; a refusal's message
/// becomes the error of the request, word for word. It may run on the client's I/O thread, so it
/// must be safe to call from any thread and must not block.
using AddressCheck = std::function<Result<void>(const std::string& ip)>;

/// Decides whether the client may follow a redirect to `url`: the absolute URL of the next hop,
/// resolved from the Location as the client resolves it. Called before each hop is requested; a
/// refusal ends the request with the error "redirect refused: {the refusal's message}". The
/// same thread rules as AddressCheck apply.
using RedirectCheck = std::function<Result<void>(const std::string& url)>;

/// The text of a request that ran out of time before it began: the form the client gives any
/// time-out.
inline constexpr std::string_view zero_time_limit_text =
    "Operation timed out after 0 milliseconds with 0 bytes received";

struct Options {
  /// The whole request's time limit; none when empty. A limit of zero (or less) has passed
  /// before the request begins: it fails at once with zero_time_limit_text and sends nothing.
  std::optional<std::chrono::milliseconds> timeout{std::chrono::milliseconds(30'000)};
  std::optional<std::string> user_agent;
  /// Whole-body reads fail with "response body larger than {} bytes" past this size.
  std::size_t max_body = 256ull * 1024 * 1024;
  bool follow_redirects = true;
  /// Redirects go only to http and https. The client speaks no other protocol, so this holds
  /// whatever the flag says.
  bool redirects_http_only = true;
  /// When set, the request never goes through a proxy: through one, the address connected to
  /// would be the proxy's and the check would prove nothing.
  AddressCheck address_check;
  RedirectCheck redirect_check;
  /// "host:port:address" entries that replace DNS for those names, for this request only (tests).
  std::vector<std::string> resolve;
  /// A streamed body holds at most this many bytes that the reader has not taken, besides the
  /// one receive (up to 128 KiB) that waits in the transfer while it is paused; past that the
  /// transfer pauses, so a slow reader slows the upstream. The default keeps the two within
  /// 256 KiB; a reader that works in large steps (a file write) keeps the network busy
  /// meanwhile with a larger value.
  std::size_t stream_hold = 128 * 1024;
  /// Once stopped, an awaited request (fetch_async, open_stream) ends, its streamed body too,
  /// however far it is: what awaits it fails with "request cancelled", and the transfer and its
  /// connection are closed. For requests made on behalf of a client that may go away.
  std::stop_token stop;
};

/// Any method; a body, when present, is sent with its length whatever the method (POST, PUT and
/// PATCH send an empty one when absent). Headers are sent in order beside curl's Host and
/// Accept; no Content-Type or Expect is added. A method or header that is not valid HTTP fails
/// the request before anything is sent.
struct RequestSpec {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

struct Reply {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

/// A reply whose body is still arriving. Reading `body` pulls it piece by piece: each call returns
/// whatever arrived since the previous one without waiting for more, an empty optional at the
/// end, or the error that cut the transfer short. At most Options::stream_hold bytes wait for the
/// reader; past that the transfer pauses until the reader asks again. Dropping the stream cancels
/// the transfer and closes its connection. A read whose awaiting operation is cancelled ends with
/// an error and leaves the stream usable.
struct StreamReply {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::shared_ptr<BodyStream> body;
};

/// Blocking request with the whole body; for threads that may block (installers, the blocking
/// pool).
[[nodiscard]] Result<Reply> fetch(const RequestSpec& request, const Options& options);

/// The same, awaited on the runtime without blocking a worker thread: the transfer runs on the
/// client's own I/O thread and the coroutine resumes on its executor. Cancelling the awaiting
/// operation, or destroying the coroutine, cancels the transfer.
[[nodiscard]] boost::asio::awaitable<Result<Reply>> fetch_async(RequestSpec request,
                                                                Options options);

/// Starts a request and completes once the final response's status line and headers have
/// arrived (before any of its body), or with the error that ended the request first.
[[nodiscard]] boost::asio::awaitable<Result<StreamReply>> open_stream(RequestSpec request,
                                                                      Options options);

}  // namespace support::http::client
