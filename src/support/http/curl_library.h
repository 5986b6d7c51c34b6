#pragma once
// libcurl, loaded the first time the bridge calls it rather than when the process starts.
//
// libcurl brings some thirty libraries of its own (TLS, Kerberos, LDAP, SSH, IDN, compression),
// whose loading and relocation cost more than everything else a start does; a bridge that is
// already paired makes no request for the first minute, and many runs never make one at all.
// The bridge is therefore not linked against libcurl: curl_library.cpp defines each curl_*
// function the bridge calls, with libcurl's own declaration, and forwards it to the library
// loaded (once) by load_curl(). Until then nothing of libcurl is mapped.

#include "support/result.h"

namespace support::http {

/// Loads libcurl and finds every function the bridge uses; later calls return the first
/// outcome. The error is the loader's text, which names what is missing.
[[nodiscard]] Result<void> load_curl();

}  // namespace support::http
