#include "support/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/text.h"

namespace support {

namespace {

// UTF-8 with Unicode classes; "$" means the end of the text only (not also before a final line
// feed); a text with invalid UTF-8 is matched, its invalid sequences by nothing.
constexpr std::uint32_t compile_options =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
// The non-backtracking matcher takes neither invalid UTF-8 nor the option that allows it: it is
// only given texts that are valid.
constexpr std::uint32_t dfa_compile_options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;

// The cost limits of the backtracking matcher. The match limit bounds its steps at one start
// position. search() first tries with a low limit: ordinary patterns over ordinary lines stay
// far below it, and past it the non-backtracking matcher decides sooner than more backtracking
// would. The full limit is for find() and for patterns that only the backtracking matcher can
// run: nested repeats reach it within a fraction of a second, while a plain pattern over a line
// of 1 MB stays far below it. The depth and heap limits bound the backtracking memory of the
// interpreter, the stack limit that of the compiled (JIT) code.
constexpr std::uint32_t first_try_match_limit = 100'000;
constexpr std::uint32_t match_limit = 10'000'000;
constexpr std::uint32_t depth_limit = 1'000'000;
constexpr std::uint32_t heap_limit_kib = 64 * 1024;
constexpr std::size_t jit_stack_start = 32 * 1024;
constexpr std::size_t jit_stack_max = 8 * 1024 * 1024;

// The steps are counted afresh at each start position, so one call over a long text costs up to
// its length times the limit. search() therefore tries start positions in runs of this many
// (offset limits), asking its caller between runs whether to go on: a run costs at most about
// 0.5 s at the low limit and 1.5 s at the full one.
constexpr std::size_t first_try_run = 1024;
constexpr std::size_t full_limit_run = 32;
constexpr std::size_t dfa_run = 64;  // for the quadratic form of the non-backtracking matcher

// The non-backtracking matcher's room for the paths it follows at once: each step over the
// text costs time in proportion to them, so the room bounds its cost per byte. Patterns with
// large counted repeats need more and fall back to backtracking.
constexpr std::size_t dfa_workspace_ints = 1000;

// Enough for the patterns this code base uses; more groups than that are not filled.
constexpr std::size_t max_groups = 10;

// The result code that stands for a search its caller stopped; no code of the engine's.
constexpr int stopped_code = -100'000;

std::string error_text(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) return fmt::format("regular expression error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer.data()),
                     static_cast<std::size_t>(length));
}

bool is_limit(int code) {
  return code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT ||
         code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_JIT_STACKLIMIT;
}

// What one thread needs to run matches: the limits, a stack for compiled code and room for the
// results. A JIT stack must not be shared between threads running at once, so each has its own.
struct Matcher {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_match_context* first_try = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(jit_stack_start, jit_stack_max, nullptr);
  pcre2_match_data* data = pcre2_match_data_create(max_groups, nullptr);
  std::array<int, dfa_workspace_ints> workspace{};

  Matcher() {
    for (pcre2_match_context* c : {context, first_try}) {
      if (c == nullptr) continue;
      pcre2_set_match_limit(c, c == first_try ? first_try_match_limit : match_limit);
      pcre2_set_depth_limit(c, depth_limit);
      pcre2_set_heap_limit(c, heap_limit_kib);
      if (stack != nullptr) pcre2_jit_stack_assign(c, nullptr, stack);
    }
  }
  ~Matcher() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(first_try);
    pcre2_match_context_free(context);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  [[nodiscard]] bool ready() const {
    return context != nullptr && first_try != nullptr && data != nullptr;
  }
};

Matcher& matcher() {
  thread_local Matcher one;
  return one;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A pattern with its `\uHHHH` and `\u{H…}` escapes written as PCRE2's own `\x{…}`, and for
// each byte of it the offset in the pattern as written, so that errors name the place the
// writer sees. (PCRE2's ALT_BSUX options would accept `\u` too, but they also make `\x` take
// two hex digits only, which breaks `\x{…}`.) Escaped backslashes and `\Q…\E` literals stay.
struct Rewritten {
  std::string pattern;
  std::vector<std::size_t> origin;
};

Rewritten with_x_escapes(std::string_view pattern) {
  Rewritten out;
  auto copy = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      out.pattern += pattern[from + i];
      out.origin.push_back(from + i);
    }
  };
  bool literal = false;  // inside \Q…\E
  std::size_t at = 0;
  while (at < pattern.size()) {
    if (pattern[at] != '\\' || at + 1 == pattern.size()) {
      copy(at++, 1);
      continue;
    }
    const char next = pattern[at + 1];
    if (literal || next != 'u') {
      if (next == 'Q') literal = true;
      if (next == 'E') literal = false;
      copy(at, 2);
      at += 2;
      continue;
    }
    std::size_t digits = 0;
    std::size_t end = 0;  // past the escape
    if (at + 2 < pattern.size() && pattern[at + 2] == '{') {
      while (at + 3 + digits < pattern.size() && is_hex(pattern[at + 3 + digits])) ++digits;
      if (digits > 0 && at + 3 + digits < pattern.size() && pattern[at + 3 + digits] == '}')
        end = at + 4 + digits;
      digits = end ? digits : 0;
    } else {
      while (digits < 4 && at + 2 + digits < pattern.size() && is_hex(pattern[at + 2 + digits]))
        ++digits;
      if (digits == 4) end = at + 6;
    }
    if (end == 0) {  // not one of the two forms: the engine says what is wrong with it
      copy(at, 2);
      at += 2;
      continue;
    }
    const std::size_t first = pattern[at + 2] == '{' ? at + 3 : at + 2;
    for (char c : std::string_view("\\x{")) {
      out.pattern += c;
      out.origin.push_back(at);
    }
    copy(first, digits);
    out.pattern += '}';
    out.origin.push_back(end - 1);
    at = end;
  }
  out.origin.push_back(pattern.size());
  return out;
}

pcre2_code* compile_code(std::string_view pattern, std::uint32_t options, int& error,
                         PCRE2_SIZE& offset) {
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                       &error, &offset, nullptr);
}

pcre2_code* compile_jit(std::string_view pattern, std::uint32_t extra_options, int& error,
                        PCRE2_SIZE& offset) {
  pcre2_code* code = compile_code(pattern, compile_options | extra_options, error, offset);
  // Where the compiled form is not available (or not for this pattern) the interpreter runs it.
  if (code != nullptr) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// Whether the non-backtracking matcher gives the same yes or no as backtracking. Through an
// atomic group (or a possessive repeat of a group) it keeps one way of its own choosing (the
// shortest, as it is run here), where backtracking keeps the first it finds: "(?>ab|a)c"
// matches "abc" for one and not the other. A possessive repeat of a single character or class
// keeps the most repeats under both. Read from the text, so that anything that looks like such
// a group counts as one.
bool decides_like_backtracking(std::string_view pattern) {
  if (pattern.find("(?>") != pattern.npos || pattern.find("(*atomic:") != pattern.npos)
    return false;
  auto skip_space = [&](std::size_t i) {
    while (i < pattern.size() && (pattern[i] == ' ' || pattern[i] == '\t' || pattern[i] == '\n'))
      ++i;
    return i;
  };
  for (std::size_t close = pattern.find(')'); close != pattern.npos;
       close = pattern.find(')', close + 1)) {
    std::size_t i = skip_space(close + 1);
    if (i >= pattern.size()) break;
    if (pattern[i] == '*' || pattern[i] == '+' || pattern[i] == '?') {
      ++i;
    } else if (pattern[i] == '{') {
      const std::size_t end = pattern.find('}', i);
      if (end == pattern.npos) continue;
      i = end + 1;
    } else {
      continue;
    }
    i = skip_space(i);
    if (i < pattern.size() && pattern[i] == '+') return false;
  }
  return true;
}

// Settings that only count at the very start of a pattern, such as "(*UTF)" or
// "(*LIMIT_MATCH=10)": the length of the run of them that the pattern starts with.
std::size_t leading_settings(std::string_view pattern) {
  std::size_t at = 0;
  while (pattern.substr(at).starts_with("(*")) {
    const std::size_t close = pattern.find(')', at);
    if (close == pattern.npos) break;
    const std::string_view name = pattern.substr(at + 2, close - at - 2);
    const bool setting = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '=';
    });
    if (!setting) break;
    at = close + 1;
  }
  return at;
}

// The pattern behind a lazy "anything" prefix, run anchored: the non-backtracking matcher then
// follows every start position in one pass over the text, in time linear in its length, instead
// of one pass per start position. Not for patterns that recurse into themselves as a whole,
// which would take the prefix in too.
std::optional<std::string> one_pass_form(std::string_view pattern) {
  for (std::string_view whole : {"(?R", "(?0)", "(?+0)", "\\g<0>", "\\g'0'", "\\g<+0>", "\\g'+0'"})
    if (pattern.find(whole) != pattern.npos) return std::nullopt;
  const std::size_t settings = leading_settings(pattern);
  std::string out(pattern.substr(0, settings));
  out += "(?s:.)*?(?:";
  out += pattern.substr(settings);
  out += ')';
  return out;
}

}  // namespace

// The pattern compiled for the backtracking matcher as written and anchored at the start
// position (a start anchor given at match time would leave the compiled code unused), and for
// the non-backtracking matcher.
struct Regex::Compiled {
  pcre2_code* anywhere = nullptr;
  pcre2_code* anchored = nullptr;
  // Null when that matcher must not decide for this pattern.
  pcre2_code* dfa = nullptr;
  bool dfa_one_pass = false;  // dfa is the one-pass form: run anchored, once
  // Set once the non-backtracking matcher has met an item it cannot run (a back-reference):
  // from then on the backtracking matcher runs with its full limit only.
  mutable std::atomic<bool> dfa_refused{false};
  // "\G" asserts the position a call starts at: such a pattern is searched in one call.
  bool in_runs = true;
  std::size_t groups = 0;
  std::string literal;

  Compiled() = default;
  ~Compiled() {
    pcre2_code_free(anywhere);
    pcre2_code_free(anchored);
    pcre2_code_free(dfa);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  // The engine's result code: above or equal to 0 for a match, PCRE2_ERROR_NOMATCH for none,
  // another negative code for a limit reached or a lack of memory.
  int run(std::string_view text, std::size_t from, bool at_start, pcre2_match_data*& data) const {
    Matcher& m = matcher();
    if (!m.ready()) return PCRE2_ERROR_NOMEMORY;
    data = m.data;
    // A view of nothing may have no address; the engine wants one.
    const char* subject = text.data() != nullptr ? text.data() : "";
    // A result of 0 says that the match has more groups than `data` has room for: still a match.
    return pcre2_match(at_start ? anchored : anywhere, reinterpret_cast<PCRE2_SPTR>(subject),
                       text.size(), from, 0, m.data, m.context);
  }

  struct Outcome {
    int code;              // as run() gives it
    std::size_t from = 0;  // where the last run started
  };

  // The backtracking matcher over the start positions from `from` on, in runs of `run_length`.
  // Stops at the first match, the first error, or when `stopped` says so (stopped_code).
  Outcome backtrack(const char* subject, std::size_t size, std::size_t from, std::size_t run_length,
                    pcre2_match_context* context, const StopCheck& stopped) const {
    Matcher& m = matcher();
    if (!in_runs) run_length = SIZE_MAX;
    for (;;) {
      const bool last = size - from <= run_length;
      pcre2_set_offset_limit(context, last ? PCRE2_UNSET : from + run_length - 1);
      const int code = pcre2_match(anywhere, reinterpret_cast<PCRE2_SPTR>(subject), size, from, 0,
                                   m.data, context);
      if (code != PCRE2_ERROR_NOMATCH || last) {
        pcre2_set_offset_limit(context, PCRE2_UNSET);
        return {code, from};
      }
      from = next_start(subject, size, from + run_length);
      if (stopped && stopped()) {
        pcre2_set_offset_limit(context, PCRE2_UNSET);
        return {stopped_code, from};
      }
    }
  }

  // The non-backtracking matcher over the start positions from `from` on of a valid text.
  int nonbacktracking(const char* subject, std::size_t size, std::size_t from,
                      const StopCheck& stopped) const {
    Matcher& m = matcher();
    const std::uint32_t options = PCRE2_DFA_SHORTEST | PCRE2_NO_UTF_CHECK;
    if (dfa_one_pass)
      return pcre2_dfa_match(dfa, reinterpret_cast<PCRE2_SPTR>(subject), size, from, options,
                             m.data, m.context, m.workspace.data(), m.workspace.size());
    for (;;) {
      const bool last = !in_runs || size - from <= dfa_run;
      pcre2_set_offset_limit(m.context, last ? PCRE2_UNSET : from + dfa_run - 1);
      const int code =
          pcre2_dfa_match(dfa, reinterpret_cast<PCRE2_SPTR>(subject), size, from, options, m.data,
                          m.context, m.workspace.data(), m.workspace.size());
      pcre2_set_offset_limit(m.context, PCRE2_UNSET);
      if (code != PCRE2_ERROR_NOMATCH || last) return code;
      from = next_start(subject, size, from + dfa_run);
      if (stopped && stopped()) return stopped_code;
    }
  }

  // The first byte at or after `at` that starts a character.
  static std::size_t next_start(const char* subject, std::size_t size, std::size_t at) {
    while (at < size && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80) ++at;
    return at;
  }
};

Result<Regex> Regex::compile(std::string_view written) {
  const Rewritten rewritten = with_x_escapes(written);
  const std::string_view pattern = rewritten.pattern;
  auto where = [&](PCRE2_SIZE offset) {
    return rewritten.origin[std::min<std::size_t>(offset, rewritten.origin.size() - 1)];
  };
  auto compiled = std::make_shared<Compiled>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled->anywhere = compile_jit(pattern, PCRE2_USE_OFFSET_LIMIT, error, offset);
  if (compiled->anywhere == nullptr)
    return fail("{} at offset {}", error_text(error), where(offset));
  compiled->anchored = compile_jit(pattern, PCRE2_ANCHORED, error, offset);
  if (compiled->anchored == nullptr)
    return fail("{} at offset {}", error_text(error), where(offset));
  std::uint32_t groups = 0;
  pcre2_pattern_info(compiled->anywhere, PCRE2_INFO_CAPTURECOUNT, &groups);
  compiled->groups = groups;
  compiled->literal = support::required_literal(pattern);
  compiled->in_runs = pattern.find("\\G") == pattern.npos;

  std::uint32_t back_references = 0;
  pcre2_pattern_info(compiled->anywhere, PCRE2_INFO_BACKREFMAX, &back_references);
  if (back_references == 0 && decides_like_backtracking(pattern)) {
    // A form that does not compile (a trailing comment of "(?x)" swallows the closing
    // parenthesis) leaves the quadratic form, and one that fails too leaves backtracking alone.
    if (auto one_pass = one_pass_form(pattern)) {
      compiled->dfa = compile_code(*one_pass, dfa_compile_options | PCRE2_ANCHORED, error, offset);
      compiled->dfa_one_pass = compiled->dfa != nullptr;
    }
    if (compiled->dfa == nullptr)
      compiled->dfa =
          compile_code(pattern, dfa_compile_options | PCRE2_USE_OFFSET_LIMIT, error, offset);
  }
  return Regex(std::move(compiled));
}

Result<bool> Regex::search(std::string_view text) const { return search(text, StopCheck()); }

Result<bool> Regex::search(std::string_view text, const StopCheck& stopped) const {
  const Compiled& c = *compiled_;
  Matcher& m = matcher();
  if (!m.ready()) return fail("{}", error_text(PCRE2_ERROR_NOMEMORY));
  const char* subject = text.data() != nullptr ? text.data() : "";
  const std::size_t size = text.size();
  auto answer = [&](int code) -> Result<bool> {
    if (code >= 0) return true;
    if (code == PCRE2_ERROR_NOMATCH) return false;
    if (code == stopped_code) return fail_as(ErrorKind::stopped, "search stopped");
    return fail("{}", error_text(code));
  };

  std::size_t from = 0;
  const bool dfa_ready = c.dfa != nullptr && !c.dfa_refused.load(std::memory_order_relaxed);
  if (dfa_ready) {
    const Compiled::Outcome first =
        c.backtrack(subject, size, 0, first_try_run, m.first_try, stopped);
    if (!is_limit(first.code)) return answer(first.code);
    // The start positions before this run had no match; the rest is decided without
    // backtracking, when the text is one that matcher takes.
    from = first.from;
    if (support::text::is_valid_utf8(text)) {
      const int code = c.nonbacktracking(subject, size, from, stopped);
      if (code >= 0 || code == PCRE2_ERROR_NOMATCH || code == stopped_code) return answer(code);
      if (code == PCRE2_ERROR_DFA_UITEM || code == PCRE2_ERROR_DFA_UCOND ||
          code == PCRE2_ERROR_DFA_UFUNC)
        c.dfa_refused.store(true, std::memory_order_relaxed);
      // Out of room for its paths, or a limit of its own: backtracking goes on from here.
    }
  }
  return answer(c.backtrack(subject, size, from, full_limit_run, m.context, stopped).code);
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
