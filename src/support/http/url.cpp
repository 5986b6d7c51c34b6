#include "support/http/url.h"

#include <boost/asio/ip/address.hpp>

#include <memory>

#include "support/http/curl_library.h"
#include "support/text.h"

namespace support::http::url {
namespace {

struct HandleFree {
  void operator()(CURLU* handle) const { curl_api().curl_url_cleanup(handle); }
};
using Handle = std::unique_ptr<CURLU, HandleFree>;

/// A string that libcurl allocated.
struct CurlText {
  char* text = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() { curl_api().curl_free(text); }
};

// The flags with which the client itself reads a request's URL and a redirect's Location, so
// that what is judged here is what it then connects to.
constexpr unsigned int request_flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
constexpr unsigned int location_flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

// Why a URL could not be read. A fault of the text (or of libcurl's reading of it) is its bare
// cause, which each caller words its own way; a libcurl that cannot be loaded is not the text's
// fault and keeps its own words.
struct Unread {
  Error error;
  bool text_fault = true;
};

template <class T>
using Read = std::expected<T, Unread>;

std::unexpected<Unread> invalid(CURLUcode code) {
  return std::unexpected(Unread{Error{curl_api().curl_url_strerror(code)}});
}

Read<Handle> new_handle() {
  Handle handle(curl_api().curl_url());
  if (!handle) {
    if (auto loaded = load_curl(); !loaded)
      return std::unexpected(Unread{loaded.error(), /*text_fault=*/false});
    return invalid(CURLUE_OUT_OF_MEMORY);
  }
  return handle;
}

/// Sets the whole URL; libcurl takes C strings, so a NUL would silently cut the text short.
Read<void> set_url(CURLU* handle, std::string_view text, unsigned int flags) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(Unread{Error{"contains a NUL character"}});
  const std::string owned(text);
  if (const CURLUcode code = curl_api().curl_url_set(handle, CURLUPART_URL, owned.c_str(), flags);
      code != CURLUE_OK)
    return invalid(code);
  return {};
}

/// The failure as the URL functions report it: a fault of the text reads "invalid URL: {cause}".
std::unexpected<Error> reported(Unread unread) {
  if (unread.text_fault) return std::unexpected(unread.error.context("invalid URL"));
  return std::unexpected(std::move(unread.error));
}

/// One part of the URL; nothing when the URL has no such part.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  CurlText text;
  if (curl_api().curl_url_get(handle, part, &text.text, flags) != CURLUE_OK || text.text == nullptr)
    return std::nullopt;
  return std::string(text.text);
}

std::optional<std::uint16_t> port_number(const std::optional<std::string>& digits) {
  if (!digits || digits->empty() || digits->size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : *digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Read<Url> read_url(std::string_view text, Form form) {
  auto handle = new_handle();
  if (!handle) return std::unexpected(std::move(handle).error());
  const unsigned int flags = form == Form::guess_scheme ? request_flags : CURLU_NON_SUPPORT_SCHEME;
  if (auto set = set_url(handle->get(), text, flags); !set)
    return std::unexpected(std::move(set).error());

  Url url;
  url.scheme = support::text::ascii_lower(get_part(handle->get(), CURLUPART_SCHEME).value_or(""));
  url.host = get_part(handle->get(), CURLUPART_HOST).value_or("");
  url.port = port_number(get_part(handle->get(), CURLUPART_PORT));
  url.text = get_part(handle->get(), CURLUPART_URL).value_or(std::string(text));
  // With the written port taken away, what is left is the scheme's own.
  if (curl_api().curl_url_set(handle->get(), CURLUPART_PORT, nullptr, 0) == CURLUE_OK)
    url.default_port =
        port_number(get_part(handle->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)).value_or(0);
  return url;
}

}  // namespace

Result<Url> parse(std::string_view text, Form form) {
  auto url = read_url(text, form);
  if (!url) return reported(std::move(url.error()));
  return std::move(*url);
}

std::optional<std::string> scheme_of(std::string_view text) {
  // libcurl looks at most this far for the ":" that ends a scheme.
  constexpr std::size_t longest_scheme = 40;
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  std::size_t end = 1;
  while (end < text.size() && end < longest_scheme &&
         (is_alpha(text[end]) || is_digit(text[end]) || text[end] == '+' || text[end] == '-' ||
          text[end] == '.'))
    ++end;
  if (end >= text.size() || text[end] != ':') return std::nullopt;
  return support::text::ascii_lower(text.substr(0, end));
}

Result<std::string> resolve(std::string_view base, std::string_view location) {
  auto handle = new_handle();
  if (!handle) return reported(std::move(handle.error()));
  if (auto set = set_url(handle->get(), base, request_flags); !set)
    return reported(std::move(set.error()));
  if (auto set = set_url(handle->get(), location, location_flags); !set)
    return reported(std::move(set.error()));
  auto whole = get_part(handle->get(), CURLUPART_URL);
  if (!whole) return fail("invalid URL: the redirect's target has no URL form");
  return std::move(*whole);
}

bool is_https_or_loopback_http(const Url& url) {
  if (url.scheme == "https") return true;
  if (url.scheme != "http") return false;
  std::string_view host = url.host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return text::iequals_ascii(host, "localhost");
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6().is_loopback();
}

Result<void> check_https_or_loopback_http(std::string_view url, std::string_view purpose,
                                          std::string_view refused) {
  // Judged as the client reads the URL, so the host judged is the one connected to.
  auto parsed = read_url(url, Form::absolute);
  if (!parsed) return fail("invalid {} URL {}: {}", purpose, url, parsed.error().error.message);
  if (is_https_or_loopback_http(*parsed)) return {};
  return fail("refusing to {} {}: https is required unless the host is loopback", refused, url);
}

}  // namespace support::http::url
