#include "routes/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "state.h"
#include "support/json.h"

namespace nimo_bridge {
namespace {

TEST(Health, UptimeIsCutTowardZero) {
  using namespace std::chrono;
  support::time::SystemTime start{seconds(1000)};
  EXPECT_EQ(routes::uptime_secs(start, start), 0);
  EXPECT_EQ(routes::uptime_secs(start, start + milliseconds(1900)), 1);
  EXPECT_EQ(routes::uptime_secs(start, start - milliseconds(1500)), -1);
}

// The body written from its prefix must be the one a whole dump of the reply gives, at every
// uptime and for an instance id that needs escaping (or holds bytes that are not UTF-8).
TEST(Health, BodyIsTheWholeReplyDumpedAtEveryUptime) {
  using namespace std::chrono;
  for (const std::string& instance_id : {std::string("bridge-0f8fad5b-d9cb-469f-a165-70867728950e"),
                                         std::string("bridge-\"quoted\"\\\n\x01\u00e9\xff")}) {
    auto state = std::make_shared<AppState>(BridgeConfig{}, instance_id);
    const routes::HealthReplyWriter writer(state);
    for (const auto offset :
         {nanoseconds(0), nanoseconds(milliseconds(1900)), nanoseconds(milliseconds(-1500)),
          nanoseconds(hours(24 * 365 * 30)), nanoseconds(hours(-24 * 365 * 30))}) {
      nlohmann::ordered_json reply;
      reply["status"] = "ok";
      reply["version"] = "0.1.0";
      reply["bridge_id"] = instance_id;
      reply["uptime_secs"] = routes::uptime_secs(state->started_at, state->started_at + offset);
      EXPECT_EQ(writer.body(state->started_at + offset), support::json::dump_compact(reply))
          << offset.count();
    }
  }
}

}  // namespace
}  // namespace nimo_bridge
