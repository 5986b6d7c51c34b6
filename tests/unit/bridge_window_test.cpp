/*
 * Tests how the desktop shell reacts to loop events, using a `ShellActions` implementation that
 * logs each action as a string and hands out queued menu ids. A case can then compare the whole
 * ordered log and count the ids left unread. The last test runs the shell against a display that
 * does not exist, which shows whether the build includes the desktop module.
 */
#include "bridge_window.h"

#include <deque>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/temp_dir.h"
#include "test_env.h"

namespace nimo_bridge {
namespace {

using platform::desktop::LoopEvent;

// Records what the handler does, in order, and serves menu events from a queue.
class RecordingActions final : public ShellActions {
 public:
  explicit RecordingActions(std::deque<std::string> events) : events(std::move(events)) {}

  void hide_window() override { done.push_back("hide"); }
  void show_and_focus_window() override { done.push_back("show+focus"); }
  // `reads` counts every call, including those that find the queue empty, so a test can show that
  // the handler never polled at all.
  std::optional<std::string> next_menu_event() override {
    ++reads;
    if (events.empty()) return std::nullopt;
    std::string id = events.front();
    events.pop_front();
    return id;
  }
  void open_location(const std::string& location) override { done.push_back("open " + location); }
  void copy_to_clipboard(const std::string& text) override { done.push_back("copy " + text); }
  void exit_process(int status) override { done.push_back("exit " + std::to_string(status)); }

  std::deque<std::string> events;
  std::vector<std::string> done;
  int reads = 0;
};

// Short ids let the cases name menu items directly. `pair_text` is the text the copy item puts on
// the clipboard.
ShellState with_tray() {
  return ShellState{.tray_menu = TrayMenu{.pair_text = "paired",
                                          .show_window_id = "show",
                                          .copy_code_id = "copy",
                                          .open_app_id = "app",
                                          .show_data_id = "data",
                                          .restart_id = "restart"}};
}

TEST(OnEventLoopEvent, ActsOnMenuEventsInOrderAndShowsTheWindowOnceAtTheEnd) {
  TempHome home;
  // The expected folder is resolved under `TempHome`, so it matches the path the handler opens
  // during the test.
  const std::string data = "open " + platform::data_dir().string();
  const struct {
    const char* name;
    LoopEvent event;
    // Each case lists the queued menu ids, the expected action log, and how many ids must remain
    // unread afterwards.
    std::deque<std::string> events;
    std::vector<std::string> done;
    std::size_t left_unread;
  } cases[] = {
      {"close request", LoopEvent::close_requested, {}, {"hide"}, 0},
      {"every action",
       LoopEvent::menu_chosen,
       {"show", "app", "show", "copy", "nobody", "data"},
       {"open https://app.nimo.example/app", "copy paired", data, "show+focus"},
       0},
      {"restart drops the rest",
       LoopEvent::menu_chosen,
       {"copy", "restart", "show", "app"},
       {"copy paired", "exit 0"},
       2},
      {"close and a show in one run",
       LoopEvent::close_requested,
       {"show"},
       {"hide", "show+focus"},
       0},
  };
  // In "every action", both "show" ids collapse into one show+focus at the end, and the unknown
  // "nobody" id does nothing. In "restart", exit 0 stops the reading, so two ids stay unread and
  // no show follows. In the close case, hide comes before the pending show.
  for (const auto& c : cases) {
    ShellState state = with_tray();
    RecordingActions actions(c.events);
    on_event_loop_event(c.event, state, actions);
    EXPECT_EQ(actions.done, c.done) << c.name;
    EXPECT_EQ(actions.events.size(), c.left_unread) << c.name;
  }
}

// Without a tray menu, a close request still hides the window, but a menu event is ignored without
// a single call to `next_menu_event`.
TEST(OnEventLoopEvent, WithoutTrayTheWindowStillHidesAndNoMenuEventIsRead) {
  ShellState state;
  RecordingActions actions({"show"});
  on_event_loop_event(LoopEvent::close_requested, state, actions);
  on_event_loop_event(LoopEvent::menu_chosen, state, actions);
  EXPECT_EQ(actions.done, std::vector<std::string>{"hide"});
  EXPECT_EQ(actions.reads, 0);
}

TEST(RunDesktopShell, ABuildWithTheModuleAsksTheDisplayFirstAndOneWithoutItRunsHeadless) {
  // The build sets `BRIDGE_TEST_DESKTOP_MODULE`, so this ties the runtime answer to the way the
  // binary was built.
  EXPECT_EQ(desktop_module_built(), BRIDGE_TEST_DESKTOP_MODULE != 0);
  // A display is named, and it is gone (no Wayland compositor either, in an empty runtime
  // folder). With the module, the shell fails on the display before it looks for the module
  // (beside this test's binary there is none, which would log a WARN and run headless instead);
  // without it, it runs headless at once.
  test_support::TempDir runtime("shell-runtime");
  ScopedEnv display("DISPLAY", ":7391");
  // Passing nullptr removes the variable, so neither a compositor socket nor a backend choice can
  // redirect the shell away from `DISPLAY`.
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  ScopedEnv backend("GDK_BACKEND", nullptr);
  auto end = run_desktop_shell(BridgeIdentity{});
  if (desktop_module_built()) {
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "cannot open display: :7391");
  } else {
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, ShellEnd::headless);
  }
}

}  // namespace
}  // namespace nimo_bridge
