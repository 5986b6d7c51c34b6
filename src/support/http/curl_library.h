#pragma once
// libcurl, loaded the first time the bridge calls it rather than when the process starts.
//
// libcurl brings some thirty libraries of its own (TLS, Kerberos, LDAP, SSH, IDN, compression),
// whose loading and relocation cost more than everything else a start does; a bridge that is
// already paired makes no request for the first minute, and many runs never make one at all.
// The bridge is therefore not linked against libcurl, and defines nothing under libcurl's names:
// every call goes through the table of curl_api(), filled (once) from the library on its first
// use. Until then nothing of libcurl is mapped. Only libcurl's declarations are used here, so a
// direct call of a curl_* function does not link.

#include <functional>

#include <curl/curl.h>

#include "support/result.h"

namespace support::http {

// Every libcurl function the bridge calls.
#define BRIDGE_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)           \
  X(curl_easy_getinfo)           \
  X(curl_easy_init)              \
  X(curl_easy_pause)             \
  X(curl_easy_perform)           \
  X(curl_easy_setopt)            \
  X(curl_easy_strerror)          \
  X(curl_free)                   \
  X(curl_global_init)            \
  X(curl_multi_add_handle)       \
  X(curl_multi_info_read)        \
  X(curl_multi_init)             \
  X(curl_multi_perform)          \
  X(curl_multi_poll)             \
  X(curl_multi_remove_handle)    \
  X(curl_multi_wakeup)           \
  X(curl_share_cleanup)          \
  X(curl_share_init)             \
  X(curl_share_setopt)           \
  X(curl_slist_append)           \
  X(curl_slist_free_all)         \
  X(curl_url)                    \
  X(curl_url_cleanup)            \
  X(curl_url_get)                \
  X(curl_url_set)                \
  X(curl_url_strerror)

/// libcurl's functions, each with its own type: a variadic one receives its arguments as the
/// caller passed them.
struct CurlApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument names the member being declared
#define BRIDGE_CURL_POINTER(name) decltype(&::name) name = nullptr;
  BRIDGE_CURL_FUNCTIONS(BRIDGE_CURL_POINTER)
#undef BRIDGE_CURL_POINTER
};

/// The functions of libcurl, which the first call loads. When libcurl cannot be loaded, every
/// entry answers as libcurl answers when it cannot do its work (a null handle or a failure
/// code), so the callers' own error paths report it; load_curl() says why.
[[nodiscard]] const CurlApi& curl_api();

/// Loads libcurl and finds every function the bridge uses; later calls return the first
/// outcome. The error is the loader's text, which names what is missing.
[[nodiscard]] Result<void> load_curl();

/// Calls `report` once with load_curl()'s error if libcurl cannot be loaded: at once when a load
/// has already failed, else from the first use that fails. Never loads libcurl itself, so the
/// load stays where the first use puts it. Only the last `report` given is kept.
void on_curl_load_failure(std::function<void(const Error&)> report);

}  // namespace support::http
