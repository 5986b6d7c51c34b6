#include "support/http/request_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace support::http {

namespace wire = boost::beast::http;

void RequestParser::on_header_impl(boost::system::error_code& ec) {
  ec = {};
  if (get().count(wire::field::transfer_encoding) != 0 && !chunked())
    ec = wire::error::bad_transfer_encoding;
}

void configure_parser(RequestParser& parser, const ReadLimits& limits) {
  parser.header_limit(limits.header_limit);
  parser.body_limit(limits.body_limit);
}

HeadFailure classify_head_failure(const boost::system::error_code& ec) {
  if (ec == wire::error::body_limit) return HeadFailure::too_large;
  // Every failure of the parser itself (as opposed to the connection's) is the client's
  // malformed request.
  if (ec.category() == wire::make_error_code(wire::error::bad_method).category())
    return HeadFailure::bad_request;
  return HeadFailure::closed;
}

BodyFailure classify_body_failure(const boost::system::error_code& ec) {
  if (ec == wire::error::body_limit) return BodyFailure::too_large;
  // The end of the stream inside the body: the client has stopped sending but may still read.
  if (ec == wire::error::partial_message) return BodyFailure::cut_short;
  if (ec.category() == wire::make_error_code(wire::error::bad_method).category())
    return BodyFailure::bad_request;
  return BodyFailure::closed;
}

BodyEnd cut_short_body() {
  return BodyEnd{.kind = BodyEnd::Kind::failed,
                 .failure = "the connection ended before the body was complete"};
}

namespace {

struct Authority {
  std::string text;
  std::size_t end = 0;  // where the path begins in the target
};

// The authority of an "http://" or "https://" target (scheme in any case), if it is one.
std::optional<Authority> absolute_form_authority(std::string_view target) {
  std::size_t start = 0;
  for (std::string_view scheme : {"http://", "https://"})
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme))
      start = scheme.size();
  if (start == 0) return std::nullopt;
  const std::size_t end = std::min(target.find_first_of("/?", start), target.size());
  return Authority{std::string(target.substr(start, end - start)), end};
}

}  // namespace

Request to_request(wire::request<wire::string_body>& message, const BodyEnd& body) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view target = request.target;
  if (auto q = target.find('?'); q != target.npos) {
    request.path = std::string(target.substr(0, q));
    request.query = std::string(target.substr(q + 1));
  } else {
    request.path = request.target;
  }
  for (const auto& field : message)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  // An absolute-form target names the request's authority, which stands in for Host (RFC 9112
  // 3.2.2): the Host check then judges that name, and routing sees only the path.
  // A second Host field is left for the Host check to refuse, whatever the target says.
  const auto hosts = std::count_if(message.begin(), message.end(), [](const auto& field) {
    return field.name() == wire::field::host;
  });
  if (auto authority = absolute_form_authority(request.target); authority && hosts <= 1) {
    const std::string_view rest = std::string_view(request.target).substr(authority->end);
    const std::size_t q = rest.find('?');
    request.path = q == 0 || rest.empty() ? std::string("/") : std::string(rest.substr(0, q));
    request.query = q == rest.npos ? std::string() : std::string(rest.substr(q + 1));
    request.headers.set("host", std::move(authority->text));
  }
  switch (body.kind) {
    case BodyEnd::Kind::whole:
      request.body = std::move(message.body());
      break;
    case BodyEnd::Kind::too_large:
      request.body_too_large = true;
      break;
    case BodyEnd::Kind::failed:
      request.body_error = body.failure;
      break;
  }
  return request;
}

bool keeps_alive(const wire::request<wire::string_body>& message, const BodyEnd& body) {
  // After a body we did not read to its end nothing tells where the next request would begin.
  return message.keep_alive() && body.kind == BodyEnd::Kind::whole;
}

namespace {

// Bytes already received, handed out as a socket would: at most `chunk` per read, then the
// end of the stream.
class ReceivedBytes {
 public:
  ReceivedBytes(std::string_view bytes, std::size_t chunk)
      : rest_(bytes), chunk_(std::max<std::size_t>(chunk, 1)) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t copied = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer = *it;
      const std::size_t n = std::min({buffer.size(), rest_.size(), chunk_ - copied});
      std::memcpy(buffer.data(), rest_.data(), n);
      rest_.remove_prefix(n);
      copied += n;
      if (copied == chunk_ || rest_.empty()) break;
    }
    return copied;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  [[nodiscard]] bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  std::size_t chunk_;
};

}  // namespace

std::vector<ReadOutcome> read_requests(std::string_view received, const ReadLimits& limits,
                                       std::size_t chunk) {
  std::vector<ReadOutcome> out;
  ReceivedBytes source(received, chunk);
  boost::beast::flat_buffer buffer;
  while (true) {
    // The connection waits for the first byte of the next request; a close there is quiet.
    if (buffer.size() == 0) {
      boost::system::error_code ec;
      const std::size_t n = source.read_some(buffer.prepare(8192), ec);
      if (ec) {
        out.push_back({.status = ReadOutcome::Status::closed});
        return out;
      }
      buffer.commit(n);
    }
    RequestParser parser;
    configure_parser(parser, limits);
    BodyEnd body;
    {
      boost::system::error_code ec;
      wire::read_header(source, buffer, parser, ec);
      if (ec) {
        switch (classify_head_failure(ec)) {
          case HeadFailure::too_large:
            body.kind = BodyEnd::Kind::too_large;
            break;
          case HeadFailure::bad_request:
            out.push_back({.status = ReadOutcome::Status::bad_request});
            return out;
          case HeadFailure::closed:
            out.push_back({.status = ReadOutcome::Status::closed});
            return out;
        }
      }
    }
    if (body.kind == BodyEnd::Kind::whole && !parser.is_done()) {
      boost::system::error_code ec;
      wire::read(source, buffer, parser, ec);
      if (ec) {
        switch (classify_body_failure(ec)) {
          case BodyFailure::too_large:
            body.kind = BodyEnd::Kind::too_large;
            break;
          case BodyFailure::cut_short:
            body = cut_short_body();
            break;
          case BodyFailure::bad_request:
            out.push_back({.status = ReadOutcome::Status::bad_request});
            return out;
          case BodyFailure::closed:
            out.push_back({.status = ReadOutcome::Status::closed});
            return out;
        }
      }
    }
    auto& message = parser.get();
    ReadOutcome outcome{.status = ReadOutcome::Status::request,
                        .version = message.version(),
                        .keep_alive = keeps_alive(message, body)};
    outcome.request = to_request(message, body);
    const bool again = outcome.keep_alive;
    out.push_back(std::move(outcome));
    if (!again) return out;
  }
}

}  // namespace support::http
