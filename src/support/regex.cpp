#include "support/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace support {

Result<Regex> Regex::compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the error goes back to the caller, not to standard error
  auto compiled = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled->ok()) return fail("{}", compiled->error());
  return Regex(std::move(compiled));
}

bool Regex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *compiled_);
}

std::size_t Regex::group_count() const {
  return static_cast<std::size_t>(compiled_->NumberOfCapturingGroups());
}

bool Regex::find(std::string_view text, std::size_t from, std::span<std::string_view> groups,
                 Anchor anchor) const {
  if (from > text.size()) return false;
  // Enough for the patterns this code base uses; more groups than that are not filled.
  constexpr std::size_t kMaxGroups = 10;
  std::array<re2::StringPiece, kMaxGroups> found;
  std::size_t wanted = std::min({groups.size(), kMaxGroups, group_count() + 1});
  if (!compiled_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                        anchor == Anchor::start ? RE2::ANCHOR_START : RE2::UNANCHORED, found.data(),
                        static_cast<int>(wanted)))
    return false;
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = i < wanted ? std::string_view(found[i].data(), found[i].size()) : std::string_view();
  return true;
}

}  // namespace support
