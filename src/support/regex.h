#pragma once
// Regular expressions for text that callers send: linear-time matching (no backtracking blow-up),
// UTF-8 aware, case-sensitive unless the pattern itself says otherwise ("(?i)").

#include <memory>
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

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> compiled) : compiled_(std::move(compiled)) {}

  // Shared so that copies are cheap; a compiled expression may be used from any thread.
  std::shared_ptr<const re2::RE2> compiled_;
};

}  // namespace support
