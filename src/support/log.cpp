/*
 * Turns log events into single lines on standard output through one process-wide logger that
 * init() installs once. Filter::parse builds the level rules and Filter::enabled picks the
 * threshold for a target. write() checks that filter, stamps the time, renders a plain, coloured
 * or JSON line, and writes it under the logger's mutex. Until init() runs, enabled() and write()
 * find no logger and drop every event.
 */
#include "support/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/text.h"
#include "support/time.h"

namespace support::log {

namespace {

// Never freed once installed, so readers keep the pointer without a lock; the mutex stops
// concurrent writes from interleaving their lines.
struct Logger {
  Options options;
  std::mutex write_mutex;
};

// Set once by init(); read without a lock afterwards.
std::atomic<Logger*> installed{nullptr};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Names are matched ignoring case, so "WARN", "Warning" and "warn" give the same level; any other
// text is not a level.
std::optional<Level> parse_level(std::string_view text) {
  const std::string name = lower(text);
  if (name == "trace") return Level::trace;
  if (name == "debug") return Level::debug;
  if (name == "info") return Level::info;
  if (name == "warn" || name == "warning") return Level::warn;
  if (name == "error") return Level::error;
  if (name == "off") return Level::off;
  return std::nullopt;
}

// A target is one or more letters, digits, "_", ":" or "-"; a space or any other character refuses
// it, and so makes the whole filter invalid.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-'))
      return false;
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// A target directive covers the target itself and its "::" children.
bool covers(std::string_view directive, std::string_view target) {
  // A prefix alone is not enough: "net" covers "net" and "net::tcp" but not "network", whose
  // remainder "work" does not start with "::".
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::off:
      return "OFF";
  }
  return "INFO";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
      return "\x1b[31m";
    case Level::off:
      return "";
  }
  return "";
}

// Plain lines are one line per event: control characters of the message are escaped so that a
// value carried in a message can never forge a line of its own.
std::string escape_controls(std::string_view text) {
  return text::c_escaped(text, text::hex_escape, text::Quotes::none);
}

}  // namespace

// Parts are split at commas and trimmed, and empty parts are skipped. A bare level sets the
// default, and the last one wins. "target=level" and a bare target add directives. A part that is
// neither, or text with no part at all, makes the whole filter invalid. Example: " warn , db=debug
// ," gives default warn and one directive, db at debug.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      std::string_view target = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives.push_back({std::string(target), *level});
    } else if (auto level = parse_level(part)) {
      filter.default_level = *level;
    } else if (valid_target(part)) {
      filter.directives.push_back({std::string(part), Level::trace});  // a bare target: all of it
    } else {
      return std::nullopt;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

// The longest covering target sets the threshold, and of two equally long ones the later wins
// because of `>=`. With default info, db=warn and db::pool=trace, an info event from
// "db::pool::conn" passes while one from "db::query" is dropped. An event at level off is never
// written.
bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::off) return false;
  Level threshold = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& directive : directives) {
    if (covers(directive.target, target) && (!matched || directive.target.size() >= best)) {
      threshold = directive.level;
      best = directive.target.size();
      matched = true;
    }
  }
  return level >= threshold;
}

// An unparsable NIMO_LOG keeps the default filter rather than failing; a NO_COLOR set to the empty
// string still leaves colour on.
Options options_from_env() {
  Options options;
  const char* filter = std::getenv("NIMO_LOG");
  if (filter) {
    if (auto parsed = Filter::parse(filter)) options.filter = std::move(*parsed);
  }
  const char* format = std::getenv("NIMO_LOG_FORMAT");
  if (format && lower(format) == "json") options.format = Format::json;
  const char* no_color = std::getenv("NO_COLOR");
  options.color = !(no_color && *no_color);
  return options;
}

// Only the first call installs its logger. A later call loses the compare-exchange and deletes its
// own, so options cannot change once logging has started.
void init(Options options) {
  auto* logger = new Logger{std::move(options), {}};  // lives for the whole process
  Logger* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, logger)) delete logger;
}

bool enabled(Level level, std::string_view target) {
  Logger* logger = installed.load(std::memory_order_acquire);
  return logger && logger->options.filter.enabled(level, target);
}

// JSON lines leave control characters to the serializer, which replaces invalid UTF-8 instead of
// throwing. Plain lines escape the message themselves. "{:>5}" right-aligns the level, so "INFO"
// becomes " INFO" and lines up with "ERROR".
std::string render(Format format, bool color, std::string_view timestamp, Level level,
                   std::string_view target, std::string_view message) {
  if (format == Format::json) {
    nlohmann::ordered_json line;
    line["timestamp"] = timestamp;
    line["level"] = level_name(level);
    line["fields"] = {{"message", message}};
    line["target"] = target;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (color)
    return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", timestamp,
                       level_color(level), level_name(level), target, escape_controls(message));
  return fmt::format("{} {:>5} {}: {}", timestamp, level_name(level), target,
                     escape_controls(message));
}

// The line is rendered before the lock is taken, so only the write and the flush are serialized;
// the flush sends each line out at once rather than when the buffer fills.
void write(Level level, std::string_view target, std::string_view message) {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (!logger || !logger->options.filter.enabled(level, target)) return;
  std::string line =
      render(logger->options.format, logger->options.color,
             time::rfc3339_utc(time::now(), time::Fraction::micros), level, target, message);
  line += '\n';
  std::lock_guard lock(logger->write_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace support::log
