#include "support/http/answer.h"

namespace support::http {

AnswerBody prepare_answer(Response& response) {
  make_writable(response);  // from here on the status has its three digits
  if (response.has_no_content()) return AnswerBody::none;
  return response.is_stream() ? AnswerBody::stream : AnswerBody::whole;
}

HeadVerdict judge_before_body(const HeadJudge* on_head, Request& head) {
  if (!on_head) return HeadVerdict{};
  HeadVerdict verdict = (*on_head)(head);
  if (verdict.kind == HeadVerdict::Kind::answered && verdict.answer) make_writable(*verdict.answer);
  return verdict;
}

}  // namespace support::http
