// A plain reading of a search pattern: its branches, their parts, and
// whether each part may match empty.
#include "pattern_reach.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "text.hpp"

namespace orvane::pattern_reach {

namespace {

// What the parts of one branch read so far allow.
struct Branch {
  bool empty = true;     // each part may match empty, and none is an anchor
  bool at_start = true;  // each part may match empty or anchors at the start
  bool at_end = true;    // each part may match empty or anchors at the end
};

// A group being read (the whole pattern at the bottom).
struct Group {
  bool extended;  // "x" in force
  Branch branch{};
  bool any_empty = false;
  bool any_at_start = false;
  bool any_at_end = false;

  void close_branch() {
    any_empty = any_empty || branch.empty;
    any_at_start = any_at_start || branch.at_start;
    any_at_end = any_at_end || branch.at_end;
    branch = Branch{};
  }
};

// The kind of one part of a branch.
enum class Part { MayBeEmpty, NeverEmpty, StartAnchor, EndAnchor };

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_pattern_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

class Reader {
 public:
  Reader(std::string_view pattern, std::string_view options) : p_(pattern) {
    for (char c : options) {
      if (c == 'x') extended_ = true;
      if (c == 'm') multiline_ = true;
    }
  }

  Reach run() {
    groups_.push_back(Group{extended_});
    while (true) {
      skip_layout();
      if (i_ >= p_.size()) break;
      const char c = p_[i_];
      if (c == '|') {
        ++i_;
        only_anchors_ = false;
        groups_.back().close_branch();
        continue;
      }
      if (c == '(') {
        if (!open_group()) return Reach::Unknown;
        continue;
      }
      std::optional<Part> part;
      if (c == ')') {
        if (groups_.size() == 1) return Reach::Unknown;
        ++i_;
        Group done = groups_.back();
        groups_.pop_back();
        done.close_branch();
        // An anchor inside a group is not followed: such a group counts
        // as a part that never matches empty.
        part = done.any_empty ? Part::MayBeEmpty : Part::NeverEmpty;
      } else {
        part = atom();
      }
      if (!part) return Reach::Unknown;
      if (*part == Part::StartAnchor || *part == Part::EndAnchor) {
        (*part == Part::StartAnchor ? starts_ : ends_) += 1;
        skip_layout();
        if (i_ < p_.size() && is_quantifier_start(p_[i_])) return Reach::Unknown;
      } else {
        only_anchors_ = false;
        auto optional = quantifier();
        if (!optional) return Reach::Unknown;
        if (*optional) part = Part::MayBeEmpty;
      }
      add(*part);
    }
    if (groups_.size() != 1) return Reach::Unknown;
    Group& top = groups_.back();
    top.close_branch();
    if (top.any_at_start || top.any_at_end) return Reach::EveryText;
    // Without "m", "^" and "$" meet only at the start of "" or of a single
    // "\n" ("$" also stands before a final newline): both blank.
    if (only_anchors_ && !multiline_ && starts_ > 0 && ends_ > 0) return Reach::BlankOnly;
    return Reach::Unknown;
  }

 private:
  static bool is_quantifier_start(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

  void add(Part part) {
    Branch& b = groups_.back().branch;
    if (part == Part::MayBeEmpty) return;
    b.empty = false;
    if (part != Part::StartAnchor) b.at_start = false;
    if (part != Part::EndAnchor) b.at_end = false;
  }

  // Under "x", white space and "#" comments between parts are no parts.
  void skip_layout() {
    if (!groups_.back().extended) return;
    while (i_ < p_.size()) {
      if (is_pattern_space(p_[i_])) {
        ++i_;
      } else if (p_[i_] == '#') {
        while (i_ < p_.size() && p_[i_] != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  // "(": a group of its own, or inline options for the rest of this one.
  bool open_group() {
    ++i_;
    only_anchors_ = false;
    bool extended = groups_.back().extended;
    if (i_ < p_.size() && p_[i_] == '?') {
      ++i_;
      if (i_ >= p_.size()) return false;
      if (p_[i_] == 'P' || p_[i_] == '<' || p_[i_] == '\'') {
        return named_group();
      }
      // Options: "(?x)", "(?-x:…)", "(?:…)".
      bool on = true;
      while (i_ < p_.size() && p_[i_] != ')' && p_[i_] != ':') {
        const char o = p_[i_++];
        if (o == '-') {
          on = false;
        } else if (o == 'x') {
          extended = on;
        } else if (o == 'm') {
          multiline_ = true;
        } else if (o != 'i' && o != 's' && o != 'n') {
          return false;  // a look-around, a comment, a verb, a call, …
        }
      }
      if (i_ >= p_.size()) return false;
      if (p_[i_++] == ')') {
        groups_.back().extended = extended;
        return true;
      }
    } else if (i_ < p_.size() && p_[i_] == '*') {
      return false;  // a verb
    }
    groups_.push_back(Group{extended});
    return true;
  }

  // After "(?": "P<name>", "<name>" or "'name'".
  bool named_group() {
    if (p_[i_] == 'P') ++i_;
    if (i_ >= p_.size()) return false;
    const char close = p_[i_] == '\'' ? '\'' : p_[i_] == '<' ? '>' : '\0';
    if (close == '\0') return false;
    ++i_;
    const std::size_t begin = i_;
    while (i_ < p_.size() && (is_ascii_alnum(p_[i_]) || p_[i_] == '_')) ++i_;
    if (i_ == begin || i_ >= p_.size() || p_[i_] != close) return false;  // "(?<=", "(?<!"
    ++i_;
    groups_.push_back(Group{groups_.back().extended});
    return true;
  }

  std::optional<Part> atom() {
    const char c = p_[i_];
    if (c == '^') return ++i_, Part::StartAnchor;
    if (c == '$') return ++i_, Part::EndAnchor;
    if (c == '\\') return escape();
    if (c == '[') return klass() ? std::optional<Part>(Part::NeverEmpty) : std::nullopt;
    if (is_quantifier_start(c)) return std::nullopt;
    const CodePoint cp = decode_utf8(p_, i_);
    if (!cp.valid) return std::nullopt;
    i_ += cp.length;
    return Part::NeverEmpty;
  }

  // The escapes read here stand for one character, a class of them or an
  // anchor; any other (a back reference, "\Q", "\x{…}", "\p{…}", "\b")
  // is not followed.
  std::optional<Part> escape() {
    if (i_ + 1 >= p_.size()) return std::nullopt;
    const char c = p_[i_ + 1];
    i_ += 2;
    switch (c) {
      case 'A': return Part::StartAnchor;
      case 'z':
      case 'Z': return Part::EndAnchor;
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S': case 'h': case 'H': case 'v': case 'V':
      case 'n': case 'r': case 't': case 'f': return Part::NeverEmpty;
      default: break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && byte > 0x20 && !is_ascii_alnum(c)) return Part::NeverEmpty;  // "\.", "\*", …
    return std::nullopt;
  }

  // "[…]": a "]" right after "[" or "[^" belongs to it; an escape takes the
  // character after it; a "[" inside ("[:alpha:]") is not followed.
  bool klass() {
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') ++i_;
    if (i_ < p_.size() && p_[i_] == ']') ++i_;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == ']') return ++i_, true;
      if (c == '[') return false;
      if (c == '\\') {
        if (i_ + 1 >= p_.size() || p_[i_ + 1] == 'Q' || p_[i_ + 1] == 'E') return false;
        i_ += 1;
      }
      const CodePoint cp = decode_utf8(p_, i_);
      if (!cp.valid) return false;
      i_ += cp.length;
    }
    return false;
  }

  // Whether the part just read may repeat zero times; nothing when the
  // quantifier after it is not one read here.
  std::optional<bool> quantifier() {
    skip_layout();
    if (i_ >= p_.size()) return false;
    bool may_be_empty = false;
    const char c = p_[i_];
    if (c == '*' || c == '?') {
      ++i_;
      may_be_empty = true;
    } else if (c == '+') {
      ++i_;
    } else if (c == '{') {
      ++i_;
      const std::size_t begin = i_;
      while (i_ < p_.size() && is_digit(p_[i_])) ++i_;
      if (i_ == begin) return std::nullopt;  // "{,n}" and a literal "{" read differently per engine
      may_be_empty = p_.find_first_not_of('0', begin) >= i_;
      if (i_ < p_.size() && p_[i_] == ',') {
        ++i_;
        while (i_ < p_.size() && is_digit(p_[i_])) ++i_;
      }
      if (i_ >= p_.size() || p_[i_] != '}') return std::nullopt;
      ++i_;
    } else {
      return false;
    }
    if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) ++i_;  // lazy, possessive
    skip_layout();
    if (i_ < p_.size() && is_quantifier_start(p_[i_])) return std::nullopt;
    return may_be_empty;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool extended_ = false;
  bool multiline_ = false;
  bool only_anchors_ = true;  // no part but anchors, no group, one branch
  int starts_ = 0;
  int ends_ = 0;
  std::vector<Group> groups_;
};

}  // namespace

Reach reach(std::string_view pattern, std::string_view options) { return Reader(pattern, options).run(); }

}  // namespace orvane::pattern_reach
