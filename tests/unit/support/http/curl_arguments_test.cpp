// The argument types the option setter lets through, by range: each option the client sets is
// given what it takes, and the mistakes that would make libcurl read something else are refused.
// A wrong call does not compile, so these are checked while compiling.

#include "support/http/curl_arguments.h"

#include <cstddef>

namespace {

using support::http::info_gives;
using support::http::option_takes;

using WriteCallback = std::size_t (*)(char*, std::size_t, std::size_t, void*);

// Numbers (CURLOPTTYPE_LONG, and the enumerated CURLOPTTYPE_VALUES): a long, nothing narrower or
// wider, and no pointer.
static_assert(option_takes<long>(CURLOPT_TIMEOUT_MS));
static_assert(option_takes<long>(CURLOPT_HTTP_VERSION));
static_assert(!option_takes<int>(CURLOPT_TIMEOUT_MS));
static_assert(!option_takes<bool>(CURLOPT_NOSIGNAL));
static_assert(!option_takes<unsigned long>(CURLOPT_MAXREDIRS));
static_assert(!option_takes<const char*>(CURLOPT_FOLLOWLOCATION));

// Objects (strings, buffers, callback data, lists, handles): any object pointer, no number and no
// function.
static_assert(option_takes<const char*>(CURLOPT_URL));
static_assert(option_takes<char*>(CURLOPT_ERRORBUFFER));
static_assert(option_takes<void*>(CURLOPT_WRITEDATA));
static_assert(option_takes<curl_slist*>(CURLOPT_HTTPHEADER));
static_assert(option_takes<CURLSH*>(CURLOPT_SHARE));
static_assert(!option_takes<long>(CURLOPT_POSTFIELDS));
static_assert(!option_takes<WriteCallback>(CURLOPT_WRITEDATA));

// Callbacks: a function pointer only.
static_assert(option_takes<WriteCallback>(CURLOPT_WRITEFUNCTION));
static_assert(option_takes<curl_opensocket_callback>(CURLOPT_OPENSOCKETFUNCTION));
static_assert(!option_takes<void*>(CURLOPT_HEADERFUNCTION));
static_assert(!option_takes<long>(CURLOPT_WRITEFUNCTION));

// Large sizes: a curl_off_t, not a size_t, not an int, not a pointer.
static_assert(option_takes<curl_off_t>(CURLOPT_POSTFIELDSIZE_LARGE));
static_assert(!option_takes<std::size_t>(CURLOPT_POSTFIELDSIZE_LARGE));
static_assert(!option_takes<int>(CURLOPT_MAXFILESIZE_LARGE));
static_assert(!option_takes<const char*>(CURLOPT_POSTFIELDSIZE_LARGE));

// Blobs: a curl_blob pointer, not the bytes themselves.
static_assert(option_takes<curl_blob*>(CURLOPT_SSLCERT_BLOB));
static_assert(option_takes<const curl_blob*>(CURLOPT_CAINFO_BLOB));
static_assert(!option_takes<const char*>(CURLOPT_SSLCERT_BLOB));

// Information: written as its range's type.
static_assert(info_gives<char*>(CURLINFO_EFFECTIVE_URL));
static_assert(info_gives<char*>(CURLINFO_PRIVATE));
static_assert(!info_gives<void*>(CURLINFO_EFFECTIVE_URL));
static_assert(info_gives<long>(CURLINFO_RESPONSE_CODE));
static_assert(!info_gives<int>(CURLINFO_RESPONSE_CODE));
static_assert(!info_gives<char*>(CURLINFO_RESPONSE_CODE));
static_assert(info_gives<double>(CURLINFO_TOTAL_TIME));
static_assert(!info_gives<long>(CURLINFO_TOTAL_TIME));
static_assert(info_gives<curl_slist*>(CURLINFO_COOKIELIST));
static_assert(info_gives<curl_socket_t>(CURLINFO_ACTIVESOCKET));
static_assert(!info_gives<long>(CURLINFO_ACTIVESOCKET));
static_assert(info_gives<curl_off_t>(CURLINFO_SIZE_DOWNLOAD_T));
static_assert(!info_gives<double>(CURLINFO_SIZE_DOWNLOAD_T));

}  // namespace
