// The literal that every match of a pattern contains, read from the pattern's text alone: no
// engine is involved, so the reading is conservative wherever the syntax is subtle.
#include <cctype>
#include <string>
#include <string_view>

#include "support/regex.h"
#include "support/text.h"

namespace support {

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
  // Where the ":]" of a POSIX class whose name starts at `from` is, read as the engine reads it:
  // a "]" or another "[:" first makes the "[:" no class at all, and then the "]" may end the
  // bracket. npos for those, which the caller gives up on.
  std::size_t posix_class_end(std::size_t from) const {
    for (std::size_t k = from; k + 1 < p_.size(); ++k) {
      if (p_[k] == '\\' && (p_[k + 1] == ']' || p_[k + 1] == '\\')) {
        ++k;
      } else if ((p_[k] == '[' && p_[k + 1] == ':') || p_[k] == ']') {
        return p_.npos;
      } else if (p_[k] == ':' && p_[k + 1] == ']') {
        return k;
      }
    }
    return p_.npos;
  }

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
        const std::size_t close = posix_class_end(j + 2);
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
        const std::size_t length = text::utf8_sequence_length(c);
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

}  // namespace support
