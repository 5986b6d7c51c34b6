// Both Base64 forms: every text that decodes is the one text its bytes encode to (the decoders
// are strict), every byte string survives a round trip, and failures say what was wrong.

#include "fuzz_check.h"
#include "support/base64.h"

namespace {

void check_text(std::string_view text) {
  namespace b64 = support::base64;
  if (auto bytes = b64::decode(text)) {
    fuzz::check(b64::encode(*bytes) == text, "standard: a decoded text re-encodes to itself", text);
  } else {
    fuzz::check(bytes.error().message.starts_with("invalid base64: "), "standard: error text",
                bytes.error().message);
  }
  if (auto bytes = b64::decode_url(text)) {
    fuzz::check(b64::encode_url(*bytes) == text, "url: a decoded text re-encodes to itself", text);
    fuzz::check(text.find('=') == std::string_view::npos, "url: no padding accepted", text);
  } else {
    fuzz::check(bytes.error().message.starts_with("invalid base64: "), "url: error text",
                bytes.error().message);
  }
}

void check_bytes(std::string_view bytes) {
  namespace b64 = support::base64;
  const std::string standard = b64::encode(bytes);
  auto back = b64::decode(standard);
  fuzz::check(back && *back == bytes, "standard: round trip");
  fuzz::check(standard.size() % 4 == 0, "standard: padded length");
  const std::string url = b64::encode_url(bytes);
  auto url_back = b64::decode_url(url);
  fuzz::check(url_back && *url_back == bytes, "url: round trip");
  fuzz::check(url.size() == (bytes.size() * 4 + 2) / 3, "url: unpadded length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_text(input);
  check_bytes(input);
  return 0;
}
