#include "support/http/curl_library.h"

#include <cstdarg>
#include <mutex>

#include <curl/curl.h>

#include "support/sys/shared_library.h"

namespace support::http {

namespace {

// Every libcurl function the bridge calls: each definition below forwards to one of these.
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

struct Functions {
#define BRIDGE_CURL_POINTER(name) decltype(&::name) name = nullptr;
  BRIDGE_CURL_FUNCTIONS(BRIDGE_CURL_POINTER)
#undef BRIDGE_CURL_POINTER
};

// The library's soname, as the package that provides it installs it.
constexpr const char* library_name = "libcurl.so.4";

struct Loaded {
  Functions functions;
  Result<void> outcome;
};

Result<Functions> load_functions() {
  auto library = sys::SharedLibrary::open(library_name);
  if (!library) return std::unexpected(library.error().context("cannot load libcurl"));
  Functions functions;
#define BRIDGE_CURL_RESOLVE(name)                                           \
  if (auto address = library->symbol(#name); !address)                      \
    return std::unexpected(address.error().context("cannot load libcurl")); \
  else                                                                      \
    functions.name = reinterpret_cast<decltype(&::name)>(*address);
  BRIDGE_CURL_FUNCTIONS(BRIDGE_CURL_RESOLVE)
#undef BRIDGE_CURL_RESOLVE
  return functions;
}

const Loaded& loaded() {
  static const Loaded* result = [] {
    auto functions = load_functions();
    if (!functions) return new Loaded{{}, std::unexpected(functions.error())};
    return new Loaded{*functions, {}};
  }();  // kept until the process ends, as the library is
  return *result;
}

// The loaded functions, or none when libcurl cannot be loaded; then every call below answers
// as libcurl answers when it cannot do its work (a null handle or a failure code), and the
// callers' own error paths report it.
const Functions* functions() {
  const Loaded& state = loaded();
  return state.outcome ? &state.functions : nullptr;
}

}  // namespace

Result<void> load_curl() { return loaded().outcome; }

}  // namespace support::http

using support::http::functions;

extern "C" {

CURLcode curl_global_init(long flags) {
  auto* f = functions();
  return f ? f->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto* f = functions();
  return f ? f->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* easy) {
  if (auto* f = functions()) f->curl_easy_cleanup(easy);
}

CURLcode curl_easy_perform(CURL* easy) {
  auto* f = functions();
  return f ? f->curl_easy_perform(easy) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* easy, int bitmask) {
  auto* f = functions();
  return f ? f->curl_easy_pause(easy, bitmask) : CURLE_FAILED_INIT;
}

// The option's type is part of its number, as libcurl itself reads the argument.
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  auto* f = functions();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = f->curl_easy_setopt(easy, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = f->curl_easy_setopt(easy, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = f->curl_easy_setopt(easy, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = f->curl_easy_setopt(easy, option, va_arg(args, curl_off_t));
  } else {
    code = f->curl_easy_setopt(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  auto* f = functions();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = f->curl_easy_getinfo(easy, info, va_arg(args, void*));
  va_end(args);
  return code;
}

const char* curl_easy_strerror(CURLcode code) {
  auto* f = functions();
  return f ? f->curl_easy_strerror(code) : "libcurl could not be loaded";
}

void curl_free(void* pointer) {
  if (auto* f = functions()) f->curl_free(pointer);
}

CURLM* curl_multi_init() {
  auto* f = functions();
  return f ? f->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  auto* f = functions();
  return f ? f->curl_multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  auto* f = functions();
  return f ? f->curl_multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto* f = functions();
  return f ? f->curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count,
                          int timeout_ms, int* ready) {
  auto* f = functions();
  return f ? f->curl_multi_poll(multi, extra, extra_count, timeout_ms, ready)
           : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto* f = functions();
  return f ? f->curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  auto* f = functions();
  return f ? f->curl_multi_info_read(multi, queued) : nullptr;
}

CURLSH* curl_share_init() {
  auto* f = functions();
  return f ? f->curl_share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto* f = functions();
  return f ? f->curl_share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

// What to share is an int, the lock functions are functions, the rest is a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  auto* f = functions();
  if (!f) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = f->curl_share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      code = f->curl_share_setopt(share, option, va_arg(args, void (*)()));
      break;
    default:
      code = f->curl_share_setopt(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return code;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto* f = functions();
  return f ? f->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* f = functions()) f->curl_slist_free_all(list);
}

CURLU* curl_url() {
  auto* f = functions();
  return f ? f->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (auto* f = functions()) f->curl_url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  auto* f = functions();
  return f ? f->curl_url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  auto* f = functions();
  return f ? f->curl_url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  auto* f = functions();
  return f ? f->curl_url_strerror(code) : "libcurl could not be loaded";
}

}  // extern "C"
