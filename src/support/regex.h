#pragma once
// Regular expressions for text that callers send. The classes are Unicode-aware: "\w", "\d",
// "\s", "\b" and the POSIX classes take letters, digits and white space of every script, and
// "(?i)" folds case by Unicode rules. Matching is case-sensitive unless the pattern itself says
// otherwise. Text need not be valid UTF-8: an invalid sequence is matched by nothing.
//
// The engine backtracks, so one match has a cost limit. search() decides a text on which
// backtracking reaches that limit (nested repeats such as "(a*)*b") with the engine's
// non-backtracking matcher, which follows every way through the pattern at once in one pass over
// the text: every valid pattern answers, except where that matcher cannot stand in (see
// search()). find() counts a match that reaches the limit as none. A search with a stop check
// asks it often enough that no call runs on for long once it says stop, whatever one step of
// the engine costs.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

/// Bytes that every match of `pattern` contains, read from the pattern's text: the longest run of
/// plain characters in its top-level sequence ("ne" for "ne+dle", "stack" for "(a|b)stack").
/// Empty when there is none, and whenever the pattern uses something whose effect on this is not
/// plainly known: alternatives at the top level, inline options such as "(?i)" (case folding
/// by Unicode rules has more forms than a byte search can see), lookarounds, quoting, escapes
/// that take arguments. Only for patterns that compile.
[[nodiscard]] std::string required_literal(std::string_view pattern);

class Regex {
 public:
  /// Fails with the engine's own description of what is wrong with the pattern and the byte
  /// offset where it saw it ("missing closing parenthesis at offset 1").
  [[nodiscard]] static Result<Regex> compile(std::string_view pattern);

  /// Asked between parts of a long text whether the caller still wants the answer: true stops
  /// the search.
  using StopCheck = std::function<bool()>;

  /// True when the pattern matches anywhere in `text`. Where backtracking reaches its limit,
  /// the non-backtracking matcher decides (same answer, no blow-up), for valid UTF-8 text.
  /// Patterns it cannot run the same way (back-references, atomic groups and possessive
  /// repeats of groups; "\K", backtracking verbs; leading settings that refuse empty matches)
  /// and invalid text keep backtracking, with a higher limit, and fail with the engine's
  /// description of the limit they reach ("match limit exceeded"). With `stopped`, the search
  /// asks it between runs of start positions and, where one step may cost in proportion to the
  /// text (back-references) or the text is searched in one call ("\G", verbs), between items
  /// of the pattern; it fails with ErrorKind::stopped once `stopped` returns true.
  [[nodiscard]] Result<bool> search(std::string_view text) const;
  [[nodiscard]] Result<bool> search(std::string_view text, const StopCheck& stopped) const;

  /// Bytes that every match contains (see required_literal): a text without them cannot match,
  /// so a search may pass over it without running the engine. Empty when none is known.
  [[nodiscard]] const std::string& required_literal() const;

  /// How many capture groups the pattern has (the whole match, group 0, not counted).
  [[nodiscard]] std::size_t group_count() const;

  /// The leftmost match that starts at or after byte `from` of `text`. The text before `from`
  /// still counts as context, so "^", "$" and "\b" see the real neighbours; to take every match
  /// leftmost first without overlap, search again from the end of the previous match (one
  /// character further after an empty match). On a match `groups` receives group 0 and then the
  /// capture groups, as many as it has room for (at most group_count() + 1, at most 10); a group
  /// that took no part in the match is an empty view whose data() is null. With Anchor::start the
  /// match must start exactly at `from`. A match that reaches the cost limit counts as none: the
  /// callers of find() match their own patterns, where that limit only meets hostile text.
  enum class Anchor { none, start };
  [[nodiscard]] bool find(std::string_view text, std::size_t from,
                          std::span<std::string_view> groups, Anchor anchor = Anchor::none) const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

  // Shared so that copies are cheap; a compiled expression may be used from any thread.
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace support
