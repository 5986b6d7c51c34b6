// The server's HTTP/1.1 request reading on any bytes, split into reads of any size: the
// requests it hands on are well formed (a method, a target whose path and query make it up,
// header fields that cannot break a header block, a body within the limit), and how the bytes
// are split never changes what is read.

#include "fuzz_check.h"
#include "support/http/request_reader.h"

namespace {

using support::http::ReadLimits;
using support::http::ReadOutcome;

bool field_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The outcomes in a form that can be compared.
std::string summary(const std::vector<ReadOutcome>& outcomes) {
  std::string out;
  for (const auto& o : outcomes) {
    out += std::to_string(int(o.status)) + "|" + std::to_string(o.version) + "|" +
           (o.keep_alive ? "k" : "-");
    if (o.status == ReadOutcome::Status::request) {
      const auto& r = o.request;
      out += "|" + r.method + "|" + r.target + "|" + r.path + "|" + r.query + "|";
      for (const auto& h : r.headers) out += h.name + ":" + h.value + ";";
      out += "|" + std::to_string(r.body.size()) + "|" + r.body + (r.body_too_large ? "|big" : "") +
             (r.body_error ? "|failed:" + *r.body_error : "");
    }
    out += "\n";
  }
  return out;
}

void check_outcomes(const std::vector<ReadOutcome>& outcomes, const ReadLimits& limits) {
  fuzz::check(!outcomes.empty(), "reading ends with an outcome");
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& o = outcomes[i];
    const bool last = i + 1 == outcomes.size();
    if (o.status != ReadOutcome::Status::request) {
      fuzz::check(last, "nothing is read after a refusal or a close");
      continue;
    }
    fuzz::check(last || o.keep_alive, "a request that closes the connection is the last");
    const auto& r = o.request;
    fuzz::check(!r.method.empty(), "a request has a method");
    fuzz::check(!r.target.empty(), "a request has a target");
    fuzz::check(r.path.find('?') == std::string::npos, "the path stops at the query", r.path);
    fuzz::check(o.version == 10 || o.version == 11, "HTTP/1.0 or HTTP/1.1",
                std::to_string(o.version));
    for (const auto& h : r.headers) {
      fuzz::check(!h.name.empty() && field_safe(h.name), "header name", h.name);
      fuzz::check(field_safe(h.value), "header value cannot break a header block", h.value);
    }
    fuzz::check(r.body.size() <= limits.body_limit, "body within the limit");
    fuzz::check(!r.body_too_large || (r.body.empty() && !o.keep_alive),
                "an oversized body is dropped and ends the connection");
    fuzz::check(!r.body_error || (r.body.empty() && !o.keep_alive && last),
                "a body read short is dropped and ends the connection");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Mostly the server's own limits; sometimes small ones, so that the limits are reached.
  ReadLimits limits;
  const bool small_limits = input.ConsumeBool();
  if (small_limits) {
    limits.header_limit = input.ConsumeIntegralInRange<std::uint32_t>(16, 512);
    limits.body_limit = input.ConsumeIntegralInRange<std::size_t>(0, 256);
  }
  const std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  const auto whole = support::http::read_requests(bytes, limits);
  check_outcomes(whole, limits);
  const auto split = support::http::read_requests(bytes, limits, chunk);
  check_outcomes(split, limits);
  // Beast checks the header limit only while the end of the head has not arrived, so near a
  // small limit the split decides; with the server's limits (far above any input here) it
  // must not matter.
  if (!small_limits)
    fuzz::check(summary(whole) == summary(split),
                "the split of the bytes does not change what is read",
                summary(whole) + "---\n" + summary(split));
  return 0;
}
