#pragma once
// What both protocols' connections do alike with an answer: the fields its head carries from
// the Response, how its body goes out, whether it goes out at all, and the answer a request may
// get on its head alone. Each serializer adds only its own framing: HTTP/1.1 its length or
// chunked coding and its Connection field, HTTP/2 its content-length, leaving out the fields
// that belong to one HTTP/1.1 connection.

#include <string_view>

#include "support/http/message.h"
#include "support/http/router.h"
#include "support/time.h"

namespace support::http {

/// Whether the answer to `request` goes out without its body, its head the same as a GET's
/// would be, length included (RFC 9110 9.3.2).
[[nodiscard]] inline bool answers_without_body(const Request& request) {
  return request.method == "HEAD";
}

/// How an answer's body goes out.
enum class AnswerBody {
  /// A status without content (1xx, 204, 304): no body and no framing for one (RFC 9112 6.3);
  /// a body the handler gave anyway is dropped with its source.
  none,
  /// A body of known length, declared in the head.
  whole,
  /// A BodyStream's pieces, each asked for after the one before is written.
  stream
};

/// Makes `response` writable (see make_writable) and tells how its body goes out.
[[nodiscard]] AnswerBody prepare_answer(Response& response);

/// Calls `add(name, value)` for each field an answer's head carries from `response`, in order:
/// a Date first unless the handler gave one (RFC 9110 6.6.1), then the handler's fields as it
/// named them, each value without the bytes that would break the header block, whatever an
/// upstream sent. The views last until `add` returns.
template <class Add>
void for_each_answer_field(const Response& response, Add&& add) {
  if (!response.headers.contains("date")) add(std::string_view("Date"), time::http_date_now());
  for (const auto& header : response.headers) {
    if (!breaks_header_line(header.value))
      add(std::string_view(header.name), std::string_view(header.value));
    else
      add(std::string_view(header.name), std::string_view(without_line_breaks(header.value)));
  }
}

/// The verdict of `on_head` (null: there is none, and every body is read) on a request whose
/// body is still to come, `head` holding all of it but the body. An answer it gives comes back
/// writable, to be sent at once: as the connection's last (HTTP/1.1) or followed by the
/// stream's reset (HTTP/2), without its body for a HEAD like any other answer.
[[nodiscard]] HeadVerdict judge_before_body(const HeadJudge* on_head, Request& head);

}  // namespace support::http
