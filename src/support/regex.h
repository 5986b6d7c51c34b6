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
  /// part in the match is an empty view whose data() is null.
  /// With Anchor::start the match must start exactly at `from`.
  enum class Anchor { none, start };
  [[nodiscard]] bool find(std::string_view text, std::size_t from, std::span<std::string_view> groups,
                          Anchor anchor = Anchor::none) const;

  /// The capture groups of `match`, a whole match that find() returned, read from the matched
  /// text alone: group 0 and then the capture groups, as many as `groups` has room for. Cheaper
  /// than find() with groups on a long text, since the engine then never looks outside the
  /// match. The same groups as find() gives for patterns whose assertions do not depend on the
  /// text around the match ("$" or "\b" at its edges do; a "(?m)^" at the start of a match that
  /// begins a line holds either way). False when `match` is not a whole match.
  [[nodiscard]] bool groups_of(std::string_view match, std::span<std::string_view> groups) const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> compiled) : compiled_(std::move(compiled)) {}

  // `anchor` is an RE2::Anchor, kept out of this header.
  bool find_in(std::string_view text, std::size_t from, std::span<std::string_view> groups, int anchor) const;

  // Shared so that copies are cheap; a compiled expression may be used from any thread.
  std::shared_ptr<const re2::RE2> compiled_;
};

}  // namespace support
