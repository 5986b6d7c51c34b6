#pragma once
// How a connection reads an HTTP/1.1 request: the parser with the server's limits, what a
// failure to read a head leads to, and the step from Beast's message to the neutral Request.
// The server runs these steps on its socket; read_requests runs the same steps on bytes
// already received, so they can be checked without a socket.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "support/http/message.h"

namespace support::http {

/// Beast's request parser, refusing once the head is complete what Beast would let through: a
/// Transfer-Encoding whose last coding is not chunked. Such a body has no length we can know
/// (RFC 9112 6.3); read as empty, its bytes would be taken for the next request.
class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 private:
  void on_header_impl(boost::system::error_code& ec) override;
};

struct ReadLimits {
  std::uint32_t header_limit = 64 * 1024;
  std::size_t body_limit = 2'097'152;
};

/// Sets the limits a request is read with.
void configure_parser(RequestParser& parser, const ReadLimits& limits);

enum class HeadFailure {
  too_large,    // the declared body exceeds the limit: the request still goes on, flagged
  bad_request,  // the request line or a header field is malformed: 400, then close
  closed        // the connection failed or ended: close without an answer
};

/// What a failure to read a request head leads to.
[[nodiscard]] HeadFailure classify_head_failure(const boost::system::error_code& ec);

/// How far a request's body was read.
struct BodyEnd {
  enum class Kind {
    whole,      // to its end: the connection can carry another request
    too_large,  // refused for its declared or running length, the rest left unread
    failed      // the client ended its side before the body's end
  };
  Kind kind = Kind::whole;
  std::string failure;  // for `failed`: what went wrong, in words a client can act on
};

enum class BodyFailure {
  too_large,    // past the limit while it arrived: the request still goes on, flagged
  cut_short,    // the client ended its side before the body's end: the request goes on, flagged
  bad_request,  // the chunked framing is malformed: 400, then close
  closed        // the connection failed or ran out of time: close without an answer
};

/// What a failure to read a request body leads to.
[[nodiscard]] BodyFailure classify_body_failure(const boost::system::error_code& ec);

/// The `failed` body of a request whose client ended its side before the body's end.
[[nodiscard]] BodyEnd cut_short_body();

/// The neutral request from a parsed message; a body not read whole is dropped and flagged.
[[nodiscard]] Request to_request(
    boost::beast::http::request<boost::beast::http::string_body>& message, const BodyEnd& body);

/// Whether the connection may carry another request after this one: the client asked for it
/// and the body was read to its end. Otherwise the answer is the connection's last: bytes after
/// it (a pipelined request, the unread rest of a body) are never parsed.
[[nodiscard]] bool keeps_alive(
    const boost::beast::http::request<boost::beast::http::string_body>& message,
    const BodyEnd& body);

struct ReadOutcome {
  enum class Status { request, bad_request, closed };
  Status status = Status::closed;
  Request request;        // for Status::request
  unsigned version = 11;  // for Status::request
  bool keep_alive = false;
};

/// The requests of `received`, read one after another as a connection reads them from its
/// socket, the bytes arriving at most `chunk` at a time and the peer ending its sending side
/// after the last.
/// Ends with the first outcome that is not a request, or with a request that does not keep the
/// connection alive. Bytes that begin an HTTP/2 preface are not told apart here.
[[nodiscard]] std::vector<ReadOutcome> read_requests(std::string_view received,
                                                     const ReadLimits& limits,
                                                     std::size_t chunk = 8192);

}  // namespace support::http
