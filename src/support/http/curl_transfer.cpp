#include "support/http/curl_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "support/http/curl_arguments.h"
#include "support/http/curl_library.h"
#include "support/http/proxy_env.h"
#include "support/http/url.h"

namespace support::http::client::detail {
namespace {

constexpr long max_redirects = 10;

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

/// Makes every curl_easy_setopt call and keeps the first failure. A value of a type that the
/// option does not take is a compile error (CurlOption).
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}

  template <class T>
  void operator()(CurlOption<std::type_identity_t<T>> option, T value) {
    if (code_ != CURLE_OK) return;
    code_ = curl_api().curl_easy_setopt(easy_, option.get(), value);
    if (code_ != CURLE_OK) failed_ = option.get();
  }

  [[nodiscard]] Result<void> result() const {
    if (code_ == CURLE_OK) return {};
    return fail("http client option {}: {}", int(failed_), curl_api().curl_easy_strerror(code_));
  }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
  CURLoption failed_{};
};

/// curl_easy_getinfo, with the type of `out` checked against the information's (CurlInfo).
template <class T>
CURLcode get_info(CURL* easy, CurlInfo<std::type_identity_t<T>> info, T* out) {
  return curl_api().curl_easy_getinfo(easy, info.get(), out);
}

}  // namespace

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_api().curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::Transfer(BodyMode mode, const Options& options, std::shared_ptr<TransferState> state)
    : mode_(mode),
      max_body_(options.max_body),
      stream_hold_(options.stream_hold),
      follow_redirects_(options.follow_redirects),
      address_check_(options.address_check),
      redirect_check_(options.redirect_check),
      state_(std::move(state)) {}

Transfer::~Transfer() {
  const CurlApi& curl = curl_api();
  if (easy_ != nullptr) curl.curl_easy_cleanup(easy_);
  if (share_ != nullptr) curl.curl_share_cleanup(share_);
  curl.curl_slist_free_all(header_list_);
  curl.curl_slist_free_all(resolve_list_);
}

Result<std::unique_ptr<Transfer>> Transfer::create(const RequestSpec& request,
                                                   const Options& options, BodyMode mode,
                                                   std::shared_ptr<TransferState> state) {
  if (auto loaded = load_curl(); !loaded) return std::unexpected(std::move(loaded).error());
  ensure_curl_initialised();
  std::unique_ptr<Transfer> transfer(new Transfer(mode, options, std::move(state)));
  transfer->easy_ = curl_api().curl_easy_init();
  if (transfer->easy_ == nullptr) return fail("http client: curl_easy_init failed");
  if (auto configured = transfer->configure(request, options); !configured)
    return std::unexpected(std::move(configured).error());
  return transfer;
}

Result<void> Transfer::configure(const RequestSpec& request, const Options& options) {
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  if (!is_token(method)) return fail("invalid method: {}", method);
  // curl takes C strings: a NUL would silently cut the value short.
  if (request.url.find('\0') != std::string::npos)
    return fail("invalid URL: contains a NUL character");
  if (options.user_agent && !is_field_value(*options.user_agent))
    return fail("invalid user agent: {}", *options.user_agent);

  // curl reads a limit of 0 as "no limit", and even 1 ms may be enough to send a request to a
  // local server, so a limit that has already passed ends the request here.
  if (options.timeout && options.timeout->count() <= 0) return fail("{}", zero_time_limit_text);

  OptionSetter set(easy_);
  const long timeout_ms = options.timeout ? static_cast<long>(options.timeout->count()) : 0L;
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, max_redirects);
  // Every hop opens a fresh connection, so the address check sees each of them, and a
  // request's connections end with it.
  set(CURLOPT_FORBID_REUSE, 1L);
  // Reason phrases exist only in HTTP/1.x, and one protocol keeps pause and resume simple.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Bytes pass through as the server encoded them.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket_callback);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  if (mode_ == BodyMode::stream) set(CURLOPT_BUFFERSIZE, static_cast<long>(stream_receive_size));
  if (options.user_agent) set(CURLOPT_USERAGENT, options.user_agent->c_str());

  // Through a proxy the address connected to is the proxy's, which would make the address
  // check meaningless, so checked requests always connect directly.
  ProxySettings proxy;
  if (!options.address_check) {
    // When curl cannot read the URL the transfer fails with curl's own message.
    if (const auto parts = url::parse(request.url, url::Form::guess_scheme))
      proxy = proxy_from_env(parts->scheme, parts->host);
  }
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  // Methods with a natural curl mode use it, so that curl's redirect rules (POST becomes GET
  // on 301-303) apply; every other method is sent as a custom request.
  const bool sends_body =
      request.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    body_to_send_ = request.body.value_or(std::string());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_to_send_.size()));
    set(CURLOPT_POSTFIELDS, body_to_send_.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const Header& header : request.headers) {
    if (!is_token(header.name)) return fail("invalid header name: {}", header.name);
    if (!is_field_value(header.value)) return fail("invalid header value of {}", header.name);
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    header_list_ = curl_api().curl_slist_append(header_list_, line.c_str());
  }
  if (!request.headers.contains("Expect"))
    header_list_ = curl_api().curl_slist_append(header_list_, "Expect:");
  // curl would otherwise label every body as a form.
  if (sends_body && !request.headers.contains("Content-Type"))
    header_list_ = curl_api().curl_slist_append(header_list_, "Content-Type:");
  set(CURLOPT_HTTPHEADER, header_list_);

  if (!options.resolve.empty()) {
    // A private DNS cache keeps these entries from reaching other requests.
    share_ = curl_api().curl_share_init();
    if (share_ == nullptr) return fail("http client: curl_share_init failed");
    curl_api().curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    for (const std::string& entry : options.resolve)
      resolve_list_ = curl_api().curl_slist_append(resolve_list_, entry.c_str());
    set(CURLOPT_SHARE, share_);
    set(CURLOPT_RESOLVE, resolve_list_);
  }
  return set.result();
}

Error Transfer::error_for(CURLcode code) const {
  if (refusal_) return *refusal_;
  if (body_too_large_)
    return Error{fmt::format("response body larger than {} bytes", max_body_),
                 ErrorKind::too_large};
  std::string_view text(error_buffer_);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) return Error{std::string(text)};
  return Error{curl_api().curl_easy_strerror(code)};
}

bool Transfer::block_is_final() const {
  if (status_ < 200) return false;
  if (!follow_redirects_ || status_ < 300 || status_ >= 400) return true;
  // curl follows any 3xx that names a Location; the next status line starts the next response.
  for (const Header& field : fields_)
    if (iequals(field.name, "Location") && !field.value.empty()) return false;
  return true;
}

Headers Transfer::current_headers() const {
  Headers headers;
  for (const Header& field : fields_) headers.add(field.name, field.value);
  return headers;
}

bool Transfer::redirect_allowed() {
  if (!redirect_check_ || !follow_redirects_) return true;
  // curl follows the first Location that is not empty.
  const Header* location = nullptr;
  for (const Header& field : fields_)
    if (iequals(field.name, "Location") && !field.value.empty()) {
      location = &field;
      break;
    }
  if (location == nullptr) return true;
  char* current = nullptr;
  get_info(easy_, CURLINFO_EFFECTIVE_URL, &current);
  Result<void> verdict;
  if (auto next = url::resolve(current != nullptr ? current : "", location->value))
    verdict = redirect_check_(*next);
  else
    verdict = std::unexpected(next.error());
  if (verdict) return true;
  if (!refusal_) refusal_ = verdict.error().context("redirect refused");
  return false;
}

bool Transfer::on_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    status_ = 0;
    reason_.clear();
    fields_.clear();
    head_complete_ = false;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return true;
    std::string_view rest = line.substr(space + 1);
    unsigned code = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
      code = code * 10 + unsigned(rest[digits++] - '0');
    status_ = code;
    rest.remove_prefix(digits);
    reason_ = std::string(trim(rest));
    return true;
  }
  if (head_complete_) return true;  // trailers after the body
  if (line.empty()) {
    // curl takes any 101 for the end of HTTP on the connection; nothing here asks to switch, so
    // what follows it cannot be read as an answer.
    if (status_ == 101) {
      if (!refusal_) refusal_ = Error{"the server switched protocols (101) without being asked"};
      return false;
    }
    if (block_is_final()) {
      head_complete_ = true;
      if (mode_ == BodyMode::stream) publish_head();
      return true;
    }
    // The block of a redirect curl is about to follow: its check runs before the next hop.
    return status_ < 300 || redirect_allowed();
  }
  if ((line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous field.
    if (!fields_.empty()) {
      fields_.back().value += ' ';
      fields_.back().value += trim(line);
    }
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  fields_.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return true;
}

void Transfer::publish_head() {
  if (head_published_ || !state_) return;
  head_published_ = true;
  head_complete_ = true;
  {
    std::lock_guard lock(state_->mutex);
    state_->status = status_;
    state_->reason = reason_;
    state_->headers = current_headers();
    state_->head_ready = true;
  }
  state_->notify();
}

std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t count, void* self) {
  // Any other count than the one given aborts the transfer.
  if (!static_cast<Transfer*>(self)->on_header_line(std::string_view(data, size * count))) return 0;
  return size * count;
}

std::size_t Transfer::write_callback(char* data, std::size_t size, std::size_t count,
                                     void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const std::size_t length = size * count;
  if (self->mode_ == BodyMode::whole) {
    if (self->body_.size() + length > self->max_body_) {
      self->body_too_large_ = true;
      return 0;
    }
    self->body_.append(data, length);
    return length;
  }

  self->publish_head();
  TransferState& state = *self->state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.abandoned) return 0;
    // Until the reader asks for the body, nothing of it is held but what curl keeps of this
    // receive: a client that never reads costs no more than that.
    const bool unasked = !state.reading && state.buffered.empty();
    if (unasked ||
        (!state.buffered.empty() && state.buffered.size() + length > self->stream_hold_)) {
      // curl keeps this piece and delivers it again once the reader resumes the transfer.
      state.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    state.buffered.append(data, length);
  }
  state.notify();
  return length;
}

curl_socket_t Transfer::open_socket_callback(void* self_ptr, curlsocktype /*purpose*/,
                                             struct curl_sockaddr* address) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (self->address_check_) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (address->family == AF_INET)
      raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
    else if (address->family == AF_INET6)
      raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(address->family, raw, text, sizeof text) == nullptr)
      return CURL_SOCKET_BAD;
    if (auto verdict = self->address_check_(text); !verdict) {
      if (!self->refusal_) self->refusal_ = verdict.error();
      return CURL_SOCKET_BAD;
    }
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

Transfer* Transfer::owner_of(CURL* easy) {
  // libcurl hands back the CURLOPT_PRIVATE pointer as a char*.
  char* owner = nullptr;
  get_info(easy, CURLINFO_PRIVATE, &owner);
  return static_cast<Transfer*>(static_cast<void*>(owner));
}

Result<Reply> Transfer::take_reply(CURLcode code) {
  if (code != CURLE_OK) return std::unexpected(error_for(code));
  unsigned status = status_;
  if (status == 0) {
    long reported = 0;
    get_info(easy_, CURLINFO_RESPONSE_CODE, &reported);
    status = static_cast<unsigned>(reported);
  }
  return Reply{
      .status = status, .reason = reason_, .headers = current_headers(), .body = std::move(body_)};
}

void Transfer::complete(CURLcode code) {
  if (!state_) return;
  if (mode_ == BodyMode::whole) {
    Result<Reply> reply = take_reply(code);
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(reply);
    state_->finished = true;
  } else {
    // A response without a body completes its head here.
    if (code == CURLE_OK) publish_head();
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    if (code != CURLE_OK) state_->error = error_for(code);
  }
  state_->notify();
}

}  // namespace support::http::client::detail
