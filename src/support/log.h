#pragma once
// The leveled logging facade: one line per event on standard output, plain or JSON.
//
// Every event has a level, a target (the module path, "nimo_bridge::config") and a message.
// The filter is a list of directives, each a level ("warn") or "target=level"; a target
// directive covers that target and its "::" children, the longest match wins.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace support::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

enum class Format { plain, json };

struct Directive {
  std::string target;  // empty: the default for every target
  Level level;
};

struct Filter {
  Level default_level = Level::info;
  std::vector<Directive> directives;  // target directives, in the order given

  /// Parses "info", "warn,nimo_bridge::auth=debug"; nothing on a malformed value.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
};

struct Options {
  Filter filter;
  Format format = Format::plain;
  bool color = false;
};

/// Installs the process-wide logger. Before it is called nothing is written.
void init(Options options);

/// Options as the program's entry reads them from the environment:
/// NIMO_LOG (filter, "info" when unset or unparsable), NIMO_LOG_FORMAT ("json" in any case),
/// NO_COLOR (set and non-empty: no ANSI colour).
[[nodiscard]] Options options_from_env();

[[nodiscard]] bool enabled(Level level, std::string_view target);

/// Writes one event (already formatted) when the filter lets it through.
void write(Level level, std::string_view target, std::string_view message);

/// Renders one line exactly as the logger would, without its line feed (for tests).
[[nodiscard]] std::string render(Format format, bool color, std::string_view timestamp, Level level,
                                 std::string_view target, std::string_view message);

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::error, target, format, std::forward<Args>(args)...);
}

}  // namespace support::log
