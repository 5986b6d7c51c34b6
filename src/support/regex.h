#pragma once
// Regular expressions for text that callers send: linear-time matching (no backtracking blow-up),
// UTF-8 aware, case-sensitive unless the pattern itself says otherwise ("(?i)").

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace re2 {
class RE2;
}

namespace support {

class Regex {
 public:
  /// Fails with the engine's own description of what is wrong with the pattern.
  [[nodiscard]] static Result<Regex> compile(std::string_view pattern);

  /// True when the pattern matches anywhere in `text`.
  [[nodiscard]] bool search(std::string_view text) const;

  /// How many capture groups the pattern has (the whole match, group 0, not counted).
  [[nodiscard]] std::size_t group_count() const;

  /// The leftmost match that starts at or after byte `from` of `text`. The text before `from`
  /// still counts as context, so "^", "$" and "\b" see the real neighbours; to take every match
  /// leftmost first without overlap, search again from the end of the previous match (one
  /// character further after an empty match). On a match `groups` receives group 0 and then the
  /// capture groups, as many as it has room for (at most group_count() + 1); a group that took no
  /// part in the match is an empty view whose data() is null. With Anchor::start the match
  /// must start exactly at `from`.
  enum class Anchor { none, start };
  [[nodiscard]] bool find(std::string_view text, std::size_t from, std::span<std::string_view> groups,
                          Anchor anchor = Anchor::none) const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> compiled) : compiled_(std::move(compiled)) {}

  // Shared so that copies are cheap; a compiled expression may be used from any thread.
  std::shared_ptr<const re2::RE2> compiled_;
};

}  // namespace support
