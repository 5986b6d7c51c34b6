#include "settings.h"

#include <gtest/gtest.h>

namespace nimo_bridge::settings {
namespace {

// The addresses built from a port at compile time read as they would written out.
TEST(Settings, AddressesBuiltFromAPortReadAsWrittenOut) {
  EXPECT_EQ(STATUS_LMSTUDIO_PROBE_URL, "http://127.0.0.1:1234/v1/models");
  EXPECT_EQ(STATUS_SEARXNG_PROBE_URL, "http://127.0.0.1:8888/healthz");
  EXPECT_EQ(LMSTUDIO_SERVER_URL, "http://localhost:1234");
  EXPECT_EQ(SEARXNG_DEFAULT_URL, "http://localhost:8888");
  static constexpr std::string_view host = "h:";
  EXPECT_EQ((detail::WithPort<host, 0, detail::no_path>::text), "h:0");
  EXPECT_EQ((detail::WithPort<host, 65535, detail::health_path>::text), "h:65535/healthz");
}

}  // namespace
}  // namespace nimo_bridge::settings
