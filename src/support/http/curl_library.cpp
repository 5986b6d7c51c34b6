/*
 * Loads libcurl once, on first use, and serves its functions as a table of pointers; when the
 * library or any of its symbols cannot be found, a table of fallback functions that answer with
 * null handles or failure codes is served instead. loaded() runs the load inside a static
 * initialiser and hands the outcome to settle(), which records it in LoadReport. A callback given
 * to on_curl_load_failure either waits in LoadReport until settle() passes it the error, or is
 * called at once if the load has already failed.
 */
#include "support/http/curl_library.h"

#include <mutex>
#include <optional>

#include "support/sys/shared_library.h"

namespace support::http {

namespace {

// The library's soname, as the package that provides it installs it.
constexpr const char* library_name = "libcurl.so.4";

// What each function answers when libcurl could not be loaded. The variadic ones read none of
// their arguments (and g++ makes no function pointer of a variadic lambda).
CURLcode getinfo_unavailable(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
CURLcode setopt_unavailable(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLSHcode share_setopt_unavailable(CURLSH*, CURLSHoption, ...) { return CURLSHE_NOT_BUILT_IN; }

// Cleanup entries do nothing, so code that frees handles still runs after a failed load.
constexpr CurlApi unavailable{
    .curl_easy_cleanup = [](CURL*) {},
    .curl_easy_getinfo = &getinfo_unavailable,
    .curl_easy_init = []() -> CURL* { return nullptr; },
    .curl_easy_pause = [](CURL*, int) { return CURLE_FAILED_INIT; },
    .curl_easy_perform = [](CURL*) { return CURLE_FAILED_INIT; },
    .curl_easy_setopt = &setopt_unavailable,
    .curl_easy_strerror = [](CURLcode) { return "libcurl could not be loaded"; },
    .curl_free = [](void*) {},
    .curl_global_init = [](long) { return CURLE_FAILED_INIT; },
    .curl_multi_add_handle = [](CURLM*, CURL*) { return CURLM_INTERNAL_ERROR; },
    .curl_multi_info_read = [](CURLM*, int*) -> CURLMsg* { return nullptr; },
    .curl_multi_init = []() -> CURLM* { return nullptr; },
    .curl_multi_perform = [](CURLM*, int*) { return CURLM_INTERNAL_ERROR; },
    .curl_multi_poll = [](CURLM*, curl_waitfd*, unsigned int, int,
                          int*) { return CURLM_INTERNAL_ERROR; },
    .curl_multi_remove_handle = [](CURLM*, CURL*) { return CURLM_INTERNAL_ERROR; },
    .curl_multi_wakeup = [](CURLM*) { return CURLM_INTERNAL_ERROR; },
    .curl_share_cleanup = [](CURLSH*) { return CURLSHE_NOT_BUILT_IN; },
    .curl_share_init = []() -> CURLSH* { return nullptr; },
    .curl_share_setopt = &share_setopt_unavailable,
    .curl_slist_append = [](curl_slist*, const char*) -> curl_slist* { return nullptr; },
    .curl_slist_free_all = [](curl_slist*) {},
    .curl_url = []() -> CURLU* { return nullptr; },
    .curl_url_cleanup = [](CURLU*) {},
    .curl_url_get = [](CURLU*, CURLUPart, char**, unsigned int) { return CURLUE_OUT_OF_MEMORY; },
    .curl_url_set = [](CURLU*, CURLUPart, const char*,
                       unsigned int) { return CURLUE_OUT_OF_MEMORY; },
    .curl_url_strerror = [](CURLUcode) { return "libcurl could not be loaded"; },
};

// Keeping the table and the outcome together makes curl_api() and load_curl() describe the same
// single load.
struct Loaded {
  CurlApi api;
  Result<void> outcome;
};

// Stops at the first name of BRIDGE_CURL_FUNCTIONS that the library lacks and returns the loader's
// error for it, so a partial table is never returned.
Result<CurlApi> load_functions() {
  auto library = sys::SharedLibrary::open(library_name);
  if (!library) return std::unexpected(library.error().context("cannot load libcurl"));
  CurlApi api{};
// The cast to decltype(&::name) gives each entry libcurl's own signature, variadic ones included.
#define BRIDGE_CURL_RESOLVE(name)                                           \
  if (auto address = library->symbol(#name); !address)                      \
    return std::unexpected(address.error().context("cannot load libcurl")); \
  else                                                                      \
    api.name = reinterpret_cast<decltype(&::name)>(*address);
  BRIDGE_CURL_FUNCTIONS(BRIDGE_CURL_RESOLVE)
#undef BRIDGE_CURL_RESOLVE
  return api;
}

// The outcome of the load once it was tried, and who is told of a failure.
struct LoadReport {
  std::mutex mutex;
  // Empty until the load has been tried; after that it holds success or the load's error.
  std::optional<Result<void>> outcome;
  std::function<void(const Error&)> report;
};

LoadReport& load_report() {
  static auto* report = new LoadReport;  // used by whichever thread loads, until the end
  return *report;
}

// The callback is moved out under the lock and called after the lock is released, so it runs at
// most once and may itself call on_curl_load_failure without deadlocking on the mutex. On success
// the stored callback is left in place and never called.
void settle(const Result<void>& outcome) {
  LoadReport& state = load_report();
  std::function<void(const Error&)> report;
  {
    std::lock_guard lock(state.mutex);
    state.outcome = outcome;
    if (!outcome) report = std::move(state.report);
  }
  if (report) report(outcome.error());
}

const Loaded& loaded() {
  // A static initialiser makes concurrent first callers wait for one load, so settle() runs
  // exactly once, on the loading thread.
  static const Loaded* result = [] {
    auto functions = load_functions();
    auto* made = functions ? new Loaded{*functions, {}}
                           : new Loaded{unavailable, std::unexpected(functions.error())};
    settle(made->outcome);
    return made;
  }();  // kept until the process ends, as the library is
  return *result;
}

}  // namespace

const CurlApi& curl_api() { return loaded().api; }

Result<void> load_curl() { return loaded().outcome; }

// Checking the outcome and storing the callback under the same lock settle() takes means a failure
// is never missed. Otherwise the callback is dropped on success, or the error is copied and
// reported outside the lock.
void on_curl_load_failure(std::function<void(const Error&)> report) {
  LoadReport& state = load_report();
  Error failure;
  {
    std::lock_guard lock(state.mutex);
    if (!state.outcome) {
      state.report = std::move(report);
      return;
    }
    if (*state.outcome) return;
    failure = state.outcome->error();
  }
  report(failure);
}

}  // namespace support::http
