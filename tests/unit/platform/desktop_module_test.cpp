#include "platform/desktop_module.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_env.h"

namespace platform::desktop {
namespace {

// The display probe asks the X and Wayland client libraries, which a build with the desktop
// module has (GTK needs them); a build without it may run where they are not installed.
#if BRIDGE_TEST_DESKTOP_MODULE
TEST(ProbeDisplay, RefusesOnlyWhenEveryDisplayThatGtkWouldTryIsGone) {
  // An empty runtime folder: no Wayland compositor in it, "wayland-0" included.
  test_support::TempDir runtime("probe-runtime");
  struct Case {
    const char* name;
    const char* display;
    const char* wayland_display;
    const char* runtime_dir;
    const char* backend;
    std::optional<std::string> error;  // none: the probe lets the module find out
  };
  const Case cases[] = {
      {"an X display that is gone", ":7391", nullptr, runtime.path().c_str(), nullptr,
       "cannot open display: :7391"},
      {"a Wayland display that is gone", nullptr, "wayland-nimo-gone", runtime.path().c_str(),
       nullptr, "cannot open display: (none)"},
      {"both gone", ":7391", "wayland-nimo-gone", runtime.path().c_str(), nullptr,
       "cannot open display: :7391"},
      {"Wayland without a runtime folder", nullptr, "wayland-nimo-gone", nullptr, nullptr,
       "cannot open display: (none)"},
      {"GDK_BACKEND names X only", ":7391", nullptr, runtime.path().c_str(), "x11",
       "cannot open display: :7391"},
      {"GDK_BACKEND names a backend that is not asked here", ":7391", nullptr,
       runtime.path().c_str(), "broadway", std::nullopt},
      {"GDK_BACKEND names it among others", ":7391", nullptr, runtime.path().c_str(), "broadway,*",
       "cannot open display: :7391"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", c.runtime_dir);
    ScopedEnv backend("GDK_BACKEND", c.backend);
    auto probed = probe_display();
    EXPECT_EQ(probed ? std::nullopt : std::optional(probed.error().message), c.error);
  }
}
#endif

}  // namespace
}  // namespace platform::desktop
