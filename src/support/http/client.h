#pragma once
// The one HTTP client of the bridge, over libcurl. A client is configured per request: a total
// time limit (connect, send, answer and body together), an optional user agent, redirects
// followed up to 10, and the proxy settings of the environment (never for loopback targets).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/http/message.h"
#include "support/result.h"

namespace support::http::client {

/// Decides whether the client may connect to an address it resolved (textual IP, "1.2.3.4" or
/// "::1"). Called for every connection, redirects included; a refusal's message becomes the
/// error of the request.
using AddressCheck = std::function<Result<void>(const std::string& ip)>;

struct Options {
  std::chrono::milliseconds timeout{30'000};
  std::optional<std::string> user_agent;
  /// Whole-body reads fail with "response body larger than {} bytes" past this size.
  std::size_t max_body = 256ull * 1024 * 1024;
  bool follow_redirects = true;
  /// Only these schemes are followed on a redirect.
  bool redirects_http_only = true;
  AddressCheck address_check;
  /// "host:port:address" entries that replace DNS for those names (tests).
  std::vector<std::string> resolve;
};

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

/// A reply whose body is still arriving. Reading `body` pulls it piece by piece; the transfer
/// pauses while the reader does not ask for more, and dropping the stream cancels it.
struct StreamReply {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::shared_ptr<BodyStream> body;
};

/// Blocking request with the whole body; for threads that may block (installers, the blocking pool).
[[nodiscard]] Result<Reply> fetch(const RequestSpec& request, const Options& options);

/// The same, awaited on the runtime without blocking a worker thread.
[[nodiscard]] boost::asio::awaitable<Result<Reply>> fetch_async(RequestSpec request, Options options);

/// Starts a request and completes once the status line and headers have arrived.
[[nodiscard]] boost::asio::awaitable<Result<StreamReply>> open_stream(RequestSpec request,
                                                                      Options options);

}  // namespace support::http::client
