#include "support/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace support {

namespace {

// UTF-8 with Unicode classes; "$" means the end of the text only (not also before a final line
// feed); a text with invalid UTF-8 is matched, its invalid sequences by nothing.
constexpr std::uint32_t compile_options =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;

// The cost limits of one match. The match limit bounds the engine's steps: nested repeats reach
// it within a fraction of a second, while a plain pattern over a line of 1 MB stays far below it.
// The depth and heap limits bound the backtracking memory of the interpreter, the stack limit
// that of the compiled (JIT) code. The steps are counted afresh at each start position, so a
// pattern that fails slowly at every position of a long line (such as "(?:ab)*c" over
// "abab...") still costs time that grows with the square of the line's length.
constexpr std::uint32_t match_limit = 10'000'000;
constexpr std::uint32_t depth_limit = 1'000'000;
constexpr std::uint32_t heap_limit_kib = 64 * 1024;
constexpr std::size_t jit_stack_start = 32 * 1024;
constexpr std::size_t jit_stack_max = 8 * 1024 * 1024;

// Enough for the patterns this code base uses; more groups than that are not filled.
constexpr std::size_t max_groups = 10;

std::string error_text(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) return fmt::format("regular expression error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer.data()),
                     static_cast<std::size_t>(length));
}

// What one thread needs to run matches: the limits, a stack for compiled code and room for the
// results. A JIT stack must not be shared between threads running at once, so each has its own.
struct Matcher {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(jit_stack_start, jit_stack_max, nullptr);
  pcre2_match_data* data = pcre2_match_data_create(max_groups, nullptr);

  Matcher() {
    if (context == nullptr) return;
    pcre2_set_match_limit(context, match_limit);
    pcre2_set_depth_limit(context, depth_limit);
    pcre2_set_heap_limit(context, heap_limit_kib);
    if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~Matcher() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
};

Matcher& matcher() {
  thread_local Matcher one;
  return one;
}

pcre2_code* compile_code(std::string_view pattern, std::uint32_t extra_options, int& error,
                         PCRE2_SIZE& offset) {
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   compile_options | extra_options, &error, &offset, nullptr);
  // Where the compiled form is not available (or not for this pattern) the interpreter runs it.
  if (code != nullptr) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

}  // namespace

namespace {

// Reads a pattern's text far enough to find what every match must contain. Each step either
// understands the construct in front of it or gives up: giving up only loses the shortcut,
// while a wrong guess would lose matches.
class LiteralScan {
 public:
  explicit LiteralScan(std::string_view pattern) : p_(pattern) {}

  std::string run() {
    while (i_ < p_.size()) {
      if (!step()) return {};
    }
    end_run();
    return best_;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // The length of the UTF-8 sequence that starts with `c`.
  static std::size_t sequence_length(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  }

  void end_run() {
    if (run_.size() > best_.size()) best_ = run_;
    run_.clear();
    last_char_ = 0;
  }

  // A quantifier at i_ ("*", "+", "?" or a counted repeat, with an optional lazy or possessive
  // mark): skipped, with the character before it taken out of the run. False for a brace that
  // is not plainly a counted repeat.
  bool skip_quantifier(bool& found) {
    found = false;
    std::size_t j = i_;
    if (p_[j] == '*' || p_[j] == '+' || p_[j] == '?') {
      ++j;
    } else if (p_[j] == '{') {
      std::size_t k = j + 1;
      const std::size_t first = k;
      while (k < p_.size() && is_digit(p_[k])) ++k;
      if (k == first) return false;  // "{,n}" and literal braces read differently across versions
      if (k < p_.size() && p_[k] == ',') {
        ++k;
        while (k < p_.size() && is_digit(p_[k])) ++k;
      }
      if (k >= p_.size() || p_[k] != '}') return false;
      j = k + 1;
    } else {
      return true;
    }
    if (j < p_.size() && (p_[j] == '?' || p_[j] == '+')) ++j;
    found = true;
    i_ = j;
    // The repeated character may be absent (or repeated): it ends the run and leaves it.
    run_.resize(run_.size() - last_char_);
    end_run();
    return true;
  }

  // Past a character class that starts at i_ ("["). False when its end is not plainly found.
  bool skip_class() {
    std::size_t j = i_ + 1;
    if (j < p_.size() && p_[j] == '^') ++j;
    if (j < p_.size() && p_[j] == ']') ++j;
    while (j < p_.size()) {
      const char c = p_[j];
      if (c == ']') {
        i_ = j + 1;
        return true;
      }
      if (c == '\\') {
        if (j + 1 >= p_.size() || p_[j + 1] == 'Q' || p_[j + 1] == 'E') return false;
        j += 2;
      } else if (c == '[' && j + 1 < p_.size() && p_[j + 1] == ':') {
        const std::size_t close = p_.find(":]", j + 2);
        if (close == p_.npos) return false;
        j = close + 2;
      } else if (c == '[' && j + 1 < p_.size() && (p_[j + 1] == '.' || p_[j + 1] == '=')) {
        return false;
      } else {
        ++j;
      }
    }
    return false;
  }

  // Past a group that starts at i_ ("(" or "(?:"), whatever it holds. False for groups that
  // change how the rest reads (options, "(*VERB)", lookarounds and the like) or an end that is
  // not plainly found.
  bool skip_group() {
    int depth = 0;
    std::size_t j = i_;
    while (j < p_.size()) {
      const char c = p_[j];
      if (c == '(') {
        if (j + 1 < p_.size() && p_[j + 1] == '*') return false;
        if (j + 1 < p_.size() && p_[j + 1] == '?' && (j + 2 >= p_.size() || p_[j + 2] != ':'))
          return false;
        ++depth;
        ++j;
      } else if (c == ')') {
        ++j;
        if (--depth == 0) {
          i_ = j;
          return true;
        }
      } else if (c == '\\') {
        if (j + 1 >= p_.size() || p_[j + 1] == 'Q' || p_[j + 1] == 'E') return false;
        j += 2;
      } else if (c == '[') {
        const std::size_t saved = i_;
        i_ = j;
        if (!skip_class()) return false;
        j = i_;
        i_ = saved;
      } else {
        ++j;
      }
    }
    return false;
  }

  // An escape at i_ ("\"): a punctuation character stands for itself; the single-letter classes,
  // assertions and control characters end the run; anything else gives up.
  bool escape() {
    if (i_ + 1 >= p_.size()) return false;
    const char c = p_[i_ + 1];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !std::isalnum(byte)) {
      i_ += 2;
      run_ += c;
      last_char_ = 1;
      return true;
    }
    if (std::string_view("dDwWsShHvVRXbBAzZGnrtfea").find(c) == std::string_view::npos)
      return false;
    i_ += 2;
    end_run();
    return true;
  }

  bool step() {
    const char c = p_[i_];
    switch (c) {
      case '|':
        return false;  // alternatives at the top level: no one literal is required
      case '\\':
        return escape() && after_atom();
      case '.':
      case '^':
      case '$':
        ++i_;
        end_run();
        return after_atom();
      case '[':
        end_run();
        return skip_class() && after_atom();
      case '(':
        end_run();
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '?' && (i_ + 2 >= p_.size() || p_[i_ + 2] != ':'))
          return false;
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') return false;
        return skip_group() && after_atom();
      case ')':
      case '*':
      case '+':
      case '?':
      case '{':
        return false;  // a quantifier with nothing before it, or an unmatched parenthesis
      default: {
        const std::size_t length = sequence_length(c);
        if (i_ + length > p_.size()) return false;
        run_.append(p_.substr(i_, length));
        last_char_ = length;
        i_ += length;
        return after_atom();
      }
    }
  }

  // A quantifier may follow any atom; it takes the atom's character out of the run.
  bool after_atom() {
    if (i_ >= p_.size()) return true;
    bool found = false;
    if (!skip_quantifier(found)) return false;
    return true;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::string run_;
  std::string best_;
  std::size_t last_char_ = 0;  // bytes of the run's last character, 0 when it has none to lose
};

}  // namespace

std::string required_literal(std::string_view pattern) { return LiteralScan(pattern).run(); }

// The pattern compiled twice: as written, and anchored at the start position. A start anchor
// given at match time would leave the compiled code unused, so it is compiled in instead.
struct Regex::Compiled {
  pcre2_code* anywhere = nullptr;
  pcre2_code* anchored = nullptr;
  std::size_t groups = 0;
  std::string literal;

  Compiled() = default;
  ~Compiled() {
    pcre2_code_free(anywhere);
    pcre2_code_free(anchored);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  // The engine's result code: above or equal to 0 for a match, PCRE2_ERROR_NOMATCH for none,
  // another negative code for a limit reached or a lack of memory.
  int run(std::string_view text, std::size_t from, bool at_start, pcre2_match_data*& data) const {
    Matcher& m = matcher();
    if (m.context == nullptr || m.data == nullptr) return PCRE2_ERROR_NOMEMORY;
    data = m.data;
    // A view of nothing may have no address; the engine wants one.
    const char* subject = text.data() != nullptr ? text.data() : "";
    // A result of 0 says that the match has more groups than `data` has room for: still a match.
    return pcre2_match(at_start ? anchored : anywhere, reinterpret_cast<PCRE2_SPTR>(subject),
                       text.size(), from, 0, m.data, m.context);
  }
};

Result<Regex> Regex::compile(std::string_view pattern) {
  auto compiled = std::make_shared<Compiled>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled->anywhere = compile_code(pattern, 0, error, offset);
  if (compiled->anywhere == nullptr) return fail("{} at offset {}", error_text(error), offset);
  compiled->anchored = compile_code(pattern, PCRE2_ANCHORED, error, offset);
  if (compiled->anchored == nullptr) return fail("{} at offset {}", error_text(error), offset);
  std::uint32_t groups = 0;
  pcre2_pattern_info(compiled->anywhere, PCRE2_INFO_CAPTURECOUNT, &groups);
  compiled->groups = groups;
  compiled->literal = support::required_literal(pattern);
  return Regex(std::move(compiled));
}

Result<bool> Regex::search(std::string_view text) const {
  pcre2_match_data* data = nullptr;
  int rc = compiled_->run(text, 0, false, data);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return fail("{}", error_text(rc));
}

const std::string& Regex::required_literal() const { return compiled_->literal; }

std::size_t Regex::group_count() const { return compiled_->groups; }

bool Regex::find(std::string_view text, std::size_t from, std::span<std::string_view> groups,
                 Anchor anchor) const {
  if (from > text.size()) return false;
  pcre2_match_data* data = nullptr;
  if (compiled_->run(text, from, anchor == Anchor::start, data) < 0) return false;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  const std::size_t filled =
      std::min<std::size_t>({max_groups, group_count() + 1, pcre2_get_ovector_count(data)});
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i >= filled || ovector[2 * i] == PCRE2_UNSET)
      groups[i] = std::string_view();
    else
      groups[i] = text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
  }
  return true;
}

}  // namespace support
