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
// its length times the limit. The first try therefore takes start positions in runs of this many
// (offset limits), asking its caller between runs whether to go on: a run costs at most about
// 0.5 s. Where one step may cost in proportion to the text (a back-reference compares what its
// group took), or one call must cover the whole text, the steps are watched instead (below).
constexpr std::size_t first_try_run = 1024;
constexpr std::size_t full_limit_run = 8;  // about 0.4 s a run

// The watched forms are slower: with a callout in it, the engine leaves out the checks by which
// it passes over start positions that cannot match. So a pattern that is only ever searched
// watched still gets a first try without them, with as many steps as keep that try under about
// a second: the budget is spread over the start positions of one call and, with
// back-references, over the line's length (what one comparison may cost).
constexpr double watched_first_try_budget = 1e8;
constexpr std::size_t watched_first_try_run = 32;
constexpr std::uint32_t watched_first_try_least = 1'000;  // below that, no first try
// Without back-references the watched form is only for patterns searched in one call; as it
// passes over no start position unseen, it takes more steps than plain backtracking to decide
// the same line, so it gets more. Its time is bounded by the asks all the same.
constexpr std::uint32_t watched_match_limit = 100'000'000;
constexpr std::size_t dfa_run = 64;  // for the quadratic form of the non-backtracking matcher

// The watched forms of a pattern call back before each of its items; every this many calls the
// caller is asked whether to go on, so that no call runs on for long past its deadline or its
// client, whatever one step costs.
constexpr unsigned calls_between_asks = 256;

// The non-backtracking matcher's room for the paths it follows at once. It starts small and
// grows, four times over each time it runs out, up to the most; past that, backtracking decides.
// A grown room is given back after the call.
constexpr std::size_t dfa_workspace_ints = 1000;
constexpr std::size_t dfa_workspace_kept_ints = 64 * 1024;
constexpr std::size_t dfa_workspace_max_ints = 4 * 1024 * 1024;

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

// What the watched forms' callback needs: whom to ask, and how many calls since it last did.
struct Watch {
  const std::function<bool()>* stopped = nullptr;  // null: nobody to ask
  unsigned calls = 0;
};

int watch_callout(pcre2_callout_block* /*block*/, void* data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch == nullptr || watch->stopped == nullptr) return 0;
  if (++watch->calls % calls_between_asks != 0) return 0;
  // A negative answer ends the match with that code; this one the engine never gives itself.
  return (*watch->stopped)() ? PCRE2_ERROR_CALLOUT : 0;
}

// What one thread needs to run matches: the limits, a stack for compiled code and room for the
// results. A JIT stack must not be shared between threads running at once, so each has its own.
struct Matcher {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);  // full limits, watched
  pcre2_match_context* first_try = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(jit_stack_start, jit_stack_max, nullptr);
  pcre2_match_data* data = pcre2_match_data_create(max_groups, nullptr);
  std::vector<int> workspace = std::vector<int>(dfa_workspace_ints);
  Watch watch;

  Matcher() {
    for (pcre2_match_context* c : {context, first_try}) {
      if (c == nullptr) continue;
      pcre2_set_match_limit(c, c == first_try ? first_try_match_limit : match_limit);
      pcre2_set_depth_limit(c, depth_limit);
      pcre2_set_heap_limit(c, heap_limit_kib);
      if (stack != nullptr) pcre2_jit_stack_assign(c, nullptr, stack);
    }
    if (context != nullptr) pcre2_set_callout(context, watch_callout, &watch);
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
    // Backtracking verbs look the same but are items of the pattern, wherever they stand.
    const bool verb = name == "ACCEPT" || name == "FAIL" || name == "F" || name == "COMMIT" ||
                      name == "PRUNE" || name == "SKIP" || name == "THEN";
    if (!setting || verb) break;
    at = close + 1;
  }
  return at;
}

// Whether the run of settings at the start of the pattern (`settings` bytes long) holds one that
// refuses empty matches. Such a setting counts for the whole match, so behind the one-pass
// form's prefix it would let through what the pattern refuses; "(*NOTEMPTY_ATSTART)" counts at
// the position a call starts from, so its pattern is searched in one call.
bool refuses_empty(std::string_view settings) {
  return settings.find("(*NOTEMPTY)") != settings.npos;
}
bool refuses_empty_at_start(std::string_view settings) {
  return settings.find("(*NOTEMPTY_ATSTART)") != settings.npos;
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

// Whether `atom` is one item that matches one character: a character that is not special, ".",
// an escape that stands for a character or a class of them, or a bracketed class (its end as the
// engine found it). Anything else is left as it is.
bool single_character_item(std::string_view atom) {
  if (atom.empty()) return false;
  if (atom == ".") return true;
  if (atom.front() == '[') return atom.size() >= 3 && atom.back() == ']';
  if (atom.front() != '\\') {
    const auto lead = static_cast<unsigned char>(atom.front());
    if (lead < 0x80)
      return atom.size() == 1 &&
             std::string_view("^$.|?*+()[]{}#").find(atom[0]) == std::string_view::npos;
    const text::Utf8Char c = text::decode_utf8_at(atom, 0);
    return c.valid && c.length == atom.size();
  }
  if (atom.size() < 2) return false;
  const char kind = atom[1];
  if (atom.size() == 2)  // a class, a letter's escape or a quoted sign; none that takes more
    return std::string_view("cxopPgkKQEu0123456789").find(kind) == std::string_view::npos;
  const std::string_view rest = atom.substr(2);
  if (kind == 'x' || kind == 'p' || kind == 'P') {
    if (rest.front() == '{') return rest.back() == '}' && rest.find('}') == rest.size() - 1;
    if (kind == 'x') return rest.size() <= 2 && std::all_of(rest.begin(), rest.end(), is_hex);
    return rest.size() == 1 && rest[0] >= 'A' && rest[0] <= 'Z';  // \pL
  }
  return false;
}

// The pattern with each repeat "X+" of a single-character item written "XX*" (and "X{1,}" the
// same; lazy and possessive marks kept). The language is the same, and so is every yes or no.
// The non-backtracking matcher tells apart the paths of a "+" by how many characters each has
// taken, so on a long run of such characters it follows one path per start position and slows
// down with the square of the run; through "*" it follows one. The items are those the engine
// itself reads in the pattern (`items`: its compiled form with a callout before each item).
std::string unrolled_repeats(std::string_view pattern, const pcre2_code* items) {
  struct Item {
    std::size_t at;
    std::size_t length;
  };
  std::vector<Item> found;
  auto collect = [](pcre2_callout_enumerate_block* block, void* data) {
    static_cast<std::vector<Item>*>(data)->push_back(
        {block->pattern_position, block->next_item_length});
    return 0;
  };
  if (pcre2_callout_enumerate(items, collect, &found) != 0) return std::string(pattern);
  std::sort(found.begin(), found.end(), [](Item a, Item b) { return a.at < b.at; });
  std::string out;
  std::size_t copied = 0;
  for (const Item& item : found) {
    if (item.at < copied || item.at + item.length > pattern.size()) continue;
    const std::string_view text = pattern.substr(item.at, item.length);
    std::string_view mark;  // "", "?" (lazy) or "+" (possessive)
    std::string_view atom;
    for (std::string_view repeat : {"{1,}", "+"}) {
      for (std::string_view m : {"?", "+", ""}) {
        const std::string repeat_and_mark = std::string(repeat) + std::string(m);
        if (!atom.empty() || !text.ends_with(repeat_and_mark)) continue;
        const std::string_view before = text.substr(0, text.size() - repeat_and_mark.size());
        if (!single_character_item(before)) continue;
        atom = before;
        mark = m;
      }
    }
    if (atom.empty()) continue;
    out.append(pattern.substr(copied, item.at - copied));
    out.append(atom).append(atom).append("*").append(mark);
    copied = item.at + item.length;
  }
  out.append(pattern.substr(copied));
  return out;
}

}  // namespace

// The pattern compiled for the backtracking matcher as written and anchored at the start
// position (a start anchor given at match time would leave the compiled code unused), and for
// the non-backtracking matcher.
struct Regex::Compiled {
  pcre2_code* anywhere = nullptr;
  pcre2_code* anchored = nullptr;
  // The pattern as written with a callout before each item (see Watch).
  pcre2_code* watched = nullptr;
  // Null when that matcher must not decide for this pattern; watched as well.
  pcre2_code* dfa = nullptr;
  bool dfa_one_pass = false;  // dfa is the one-pass form: run anchored, once
  // Set once the non-backtracking matcher has met an item it cannot run (a back-reference):
  // from then on the backtracking matcher runs with its full limit only.
  mutable std::atomic<bool> dfa_refused{false};
  // "\G" and "(*NOTEMPTY_ATSTART)" see the position a call starts at, and a backtracking verb
  // decides for the positions after its own: such a pattern is searched in one call.
  bool in_runs = true;
  // Searched in its watched form only: one step may cost in proportion to the text, or one call
  // covers it all.
  bool always_watched = false;
  bool back_references = false;
  std::size_t groups = 0;
  std::string literal;

  Compiled() = default;
  ~Compiled() {
    pcre2_code_free(anywhere);
    pcre2_code_free(anchored);
    pcre2_code_free(watched);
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

  // The backtracking matcher (`code`) over the start positions from `from` on, in runs of
  // `run_length`. Stops at the first match, the first error, or when `stopped` says so
  // (stopped_code), between runs or, for the watched form, inside one.
  Outcome backtrack(const pcre2_code* code, const char* subject, std::size_t size, std::size_t from,
                    std::size_t run_length, pcre2_match_context* context,
                    const StopCheck& stopped) const {
    Matcher& m = matcher();
    if (!in_runs) run_length = SIZE_MAX;
    for (;;) {
      const bool last = size - from <= run_length;
      pcre2_set_offset_limit(context, last ? PCRE2_UNSET : from + run_length - 1);
      const int result =
          pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), size, from, 0, m.data, context);
      if (result != PCRE2_ERROR_NOMATCH || last) {
        pcre2_set_offset_limit(context, PCRE2_UNSET);
        return {result == PCRE2_ERROR_CALLOUT ? stopped_code : result, from};
      }
      from = text::utf8_next_start({subject, size}, from + run_length);
      if (stopped && stopped()) {
        pcre2_set_offset_limit(context, PCRE2_UNSET);
        return {stopped_code, from};
      }
    }
  }

  // One call of the non-backtracking matcher, its room grown as the text needs it.
  int dfa_call(const char* subject, std::size_t size, std::size_t from) const {
    Matcher& m = matcher();
    const std::uint32_t options = PCRE2_DFA_SHORTEST | PCRE2_NO_UTF_CHECK;
    int result = 0;
    for (;;) {
      result = pcre2_dfa_match(dfa, reinterpret_cast<PCRE2_SPTR>(subject), size, from, options,
                               m.data, m.context, m.workspace.data(), m.workspace.size());
      if (result != PCRE2_ERROR_DFA_WSSIZE || m.workspace.size() >= dfa_workspace_max_ints) break;
      m.workspace.assign(std::min(4 * m.workspace.size(), dfa_workspace_max_ints), 0);
    }
    if (m.workspace.size() > dfa_workspace_kept_ints) {
      m.workspace.assign(dfa_workspace_ints, 0);
      m.workspace.shrink_to_fit();
    }
    return result == PCRE2_ERROR_CALLOUT ? stopped_code : result;
  }

  // The non-backtracking matcher over the start positions from `from` on of a valid text.
  int nonbacktracking(const char* subject, std::size_t size, std::size_t from,
                      const StopCheck& stopped) const {
    Matcher& m = matcher();
    if (dfa_one_pass) return dfa_call(subject, size, from);
    for (;;) {
      const bool last = !in_runs || size - from <= dfa_run;
      pcre2_set_offset_limit(m.context, last ? PCRE2_UNSET : from + dfa_run - 1);
      const int result = dfa_call(subject, size, from);
      pcre2_set_offset_limit(m.context, PCRE2_UNSET);
      if (result != PCRE2_ERROR_NOMATCH || last) return result;
      from = text::utf8_next_start({subject, size}, from + dfa_run);
      if (stopped && stopped()) return stopped_code;
    }
  }

  // The unwatched first try over a text of `size` bytes: its step limit at each start position,
  // and how many start positions a run takes.
  struct FirstTry {
    std::uint32_t limit;
    std::size_t run;
  };
  [[nodiscard]] FirstTry first_try(std::size_t size) const {
    if (!always_watched) return {first_try_match_limit, first_try_run};
    const auto positions = static_cast<double>(std::max<std::size_t>(size, 1));
    const std::size_t run = in_runs ? watched_first_try_run : SIZE_MAX;
    const double cost = std::min(static_cast<double>(run), positions) *
                        (back_references ? positions : 1.0);  // one comparison may read it all
    return {static_cast<std::uint32_t>(
                std::min(static_cast<double>(match_limit), watched_first_try_budget / cost)),
            run};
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
  // Compiled to machine code below only when it will be run; every pattern reads its items.
  compiled->watched = compile_code(
      pattern, compile_options | PCRE2_USE_OFFSET_LIMIT | PCRE2_AUTO_CALLOUT, error, offset);
  if (compiled->watched == nullptr)
    return fail("{} at offset {}", error_text(error), where(offset));
  std::uint32_t groups = 0;
  pcre2_pattern_info(compiled->anywhere, PCRE2_INFO_CAPTURECOUNT, &groups);
  compiled->groups = groups;
  compiled->literal = support::required_literal(pattern);
  const std::string_view settings = pattern.substr(0, leading_settings(pattern));
  // Backtracking verbs ("(*COMMIT)", "(*SKIP)"…) decide for the start positions after theirs, so
  // a pattern with one is searched in one call too.
  compiled->in_runs = pattern.find("\\G") == pattern.npos && !refuses_empty_at_start(settings) &&
                      pattern.find("(*", settings.size()) == pattern.npos;

  std::uint32_t back_references = 0;
  pcre2_pattern_info(compiled->anywhere, PCRE2_INFO_BACKREFMAX, &back_references);
  compiled->back_references = back_references > 0;
  compiled->always_watched = back_references > 0 || !compiled->in_runs;
  if (compiled->always_watched) (void)pcre2_jit_compile(compiled->watched, PCRE2_JIT_COMPLETE);
  if (back_references == 0 && decides_like_backtracking(pattern) && compiled->in_runs &&
      !refuses_empty(settings)) {
    // A form that does not compile (a trailing comment of "(?x)" swallows the closing
    // parenthesis) leaves the quadratic form, and one that fails too leaves backtracking alone.
    const std::string unrolled = unrolled_repeats(pattern, compiled->watched);
    const std::uint32_t options = dfa_compile_options | PCRE2_AUTO_CALLOUT;
    for (const std::string& form : {unrolled, std::string(pattern)}) {
      if (auto one_pass = one_pass_form(form)) {
        compiled->dfa = compile_code(*one_pass, options | PCRE2_ANCHORED, error, offset);
        compiled->dfa_one_pass = compiled->dfa != nullptr;
      }
      if (compiled->dfa == nullptr)
        compiled->dfa = compile_code(form, options | PCRE2_USE_OFFSET_LIMIT, error, offset);
      if (compiled->dfa != nullptr) break;
    }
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
    m.watch = Watch{};
    if (code >= 0) return true;
    if (code == PCRE2_ERROR_NOMATCH) return false;
    if (code == stopped_code) return fail_as(ErrorKind::stopped, "search stopped");
    return fail("{}", error_text(code));
  };
  m.watch = Watch{.stopped = stopped ? &stopped : nullptr};

  std::size_t from = 0;
  if (const Compiled::FirstTry first_try = c.first_try(size);
      first_try.limit >= watched_first_try_least) {
    pcre2_set_match_limit(m.first_try, first_try.limit);
    const Compiled::Outcome first =
        c.backtrack(c.anywhere, subject, size, 0, first_try.run, m.first_try, stopped);
    pcre2_set_match_limit(m.first_try, first_try_match_limit);
    if (!is_limit(first.code)) return answer(first.code);
    // The start positions before this run had no match.
    from = first.from;
  }
  if (c.dfa != nullptr && !c.dfa_refused.load(std::memory_order_relaxed) &&
      support::text::is_valid_utf8(text)) {
    // Decided without backtracking, when the text is one that matcher takes.
    const int code = c.nonbacktracking(subject, size, from, stopped);
    if (code >= 0 || code == PCRE2_ERROR_NOMATCH || code == stopped_code) return answer(code);
    if (code == PCRE2_ERROR_DFA_UITEM || code == PCRE2_ERROR_DFA_UCOND ||
        code == PCRE2_ERROR_DFA_UFUNC)
      c.dfa_refused.store(true, std::memory_order_relaxed);
    // Out of room for its paths, or a limit of its own: backtracking goes on from here.
  }
  // Without back-references a step costs little, so the runs bound the time between asks; with
  // them, or in one call, the watched form asks itself.
  if (!c.always_watched)
    return answer(
        c.backtrack(c.anywhere, subject, size, from, full_limit_run, m.context, stopped).code);
  if (!c.back_references) pcre2_set_match_limit(m.context, watched_match_limit);
  const int code =
      c.backtrack(c.watched, subject, size, from, full_limit_run, m.context, stopped).code;
  pcre2_set_match_limit(m.context, match_limit);
  return answer(code);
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
