#pragma once
// One request as a configured curl easy handle, with the callbacks that assemble its reply.
//
// The same object serves the blocking call (curl_easy_perform on the caller's thread) and the
// asynchronous ones (driven by the I/O thread of curl_engine.h). Its callbacks run on the thread
// that drives the handle; what the awaiting side reads goes through a TransferState.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/client.h"
#include "support/http/transfer_state.h"
#include "support/result.h"

namespace support::http::client::detail {

enum class BodyMode {
  /// The body is collected whole, up to Options::max_body.
  whole,
  /// The body is handed to TransferState::buffered piece by piece, with back-pressure: past
  /// Options::stream_hold bytes not taken yet, the transfer pauses.
  stream,
};

/// Initialises libcurl once per process; every entry point calls it first.
void ensure_curl_initialised();

class Transfer {
 public:
  /// Builds the easy handle with every option of the request; fails on a request curl would send
  /// malformed (a bad method or header) or on an option curl refuses. `state` may be null for a
  /// blocking whole-body transfer.
  [[nodiscard]] static Result<std::unique_ptr<Transfer>> create(
      const RequestSpec& request, const Options& options, BodyMode mode,
      std::shared_ptr<TransferState> state);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] CURL* easy() const { return easy_; }
  /// The transfer whose handle `easy` is.
  [[nodiscard]] static Transfer* owner_of(CURL* easy);
  [[nodiscard]] std::uint64_t id() const { return id_; }
  void set_id(std::uint64_t id) { id_ = id; }

  /// The whole-body reply after curl ended with `code`.
  [[nodiscard]] Result<Reply> take_reply(CURLcode code);

  /// Publishes the end of the transfer to the state and wakes the waiter.
  void complete(CURLcode code);

 private:
  Transfer(BodyMode mode, const Options& options, std::shared_ptr<TransferState> state);
  Result<void> configure(const RequestSpec& request, const Options& options);

  [[nodiscard]] Error error_for(CURLcode code) const;
  [[nodiscard]] bool block_is_final() const;
  [[nodiscard]] Headers current_headers() const;
  /// False when the transfer must stop here (a redirect the check refused).
  [[nodiscard]] bool on_header_line(std::string_view line);
  [[nodiscard]] bool redirect_allowed();
  void publish_head();

  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t open_socket_callback(void* self, curlsocktype purpose,
                                            struct curl_sockaddr* address);

  BodyMode mode_;
  std::size_t max_body_;
  std::size_t stream_hold_;
  bool follow_redirects_;
  AddressCheck address_check_;
  RedirectCheck redirect_check_;
  std::shared_ptr<TransferState> state_;
  std::uint64_t id_ = 0;

  CURL* easy_ = nullptr;
  CURLSH* share_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::string body_to_send_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // The response being read; reset at every status line (redirects, 1xx).
  unsigned status_ = 0;
  std::string reason_;
  std::vector<Header> fields_;
  bool head_complete_ = false;
  bool head_published_ = false;
  std::string body_;

  std::optional<Error> refusal_;
  bool body_too_large_ = false;
};

}  // namespace support::http::client::detail
