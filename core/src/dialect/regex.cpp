// PCRE patterns rewritten into what another engine matches alike: every
// class written out as the local evaluator reads it (UTF mode without
// Unicode properties: "\w", "\d", "\s", "\b" and the POSIX classes are
// ASCII), case variants written out as PCRE2 pairs them, anchors and "."
// written by PCRE's newline rules.
#include "dialect/regex.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "dialect/regex_set.hpp"
#include "local/regex.hpp"
#include "text.hpp"

namespace orvane::dialect::regex {

namespace {

// Past PCRE's largest group number: digits that count more name no group.
constexpr unsigned long kNoGroup = 65536;
// The compiled code PCRE2 takes at most (its default link size of two
// bytes), and the most one item of a pattern grows by being written out
// (a "\b" of one byte becomes four lookarounds over a class).
constexpr std::size_t kPcreCodeLimit = 65536;
constexpr std::size_t kMostGrowth = 256;

constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// The character an escape stands for, reading from `i` (just past the
// backslash) and moving past it; nothing, and `i` unmoved, when the escape
// is not one character. The pattern has compiled, so every escape is well
// formed.
std::optional<char32_t> char_escape(std::string_view p, std::size_t& i, bool in_class) {
  const char e = p[i];
  auto digits = [&](std::size_t from, std::size_t most, int base) {
    char32_t v = 0;
    std::size_t j = from;
    while (j < p.size() && j - from < most && (base == 16 ? is_hex(p[j]) : (p[j] >= '0' && p[j] < '0' + base))) {
      v = v * static_cast<char32_t>(base) + static_cast<char32_t>(hex_value(p[j]));
      ++j;
    }
    i = j;
    return v;
  };
  auto braced = [&](std::size_t open, int base) {
    char32_t v = digits(open + 1, p.size(), base);
    ++i;  // the closing brace
    return v;
  };
  switch (e) {
    case 'a': ++i; return 0x07;
    case 'e': ++i; return 0x1B;
    case 'f': ++i; return 0x0C;
    case 'n': ++i; return 0x0A;
    case 'r': ++i; return 0x0D;
    case 't': ++i; return 0x09;
    case '0': return digits(i, 3, 8);
    case 'o': return braced(i + 1, 8);
    case 'x':
      if (i + 1 < p.size() && p[i + 1] == '{') return braced(i + 1, 16);
      return digits(i + 1, 2, 16);
    case 'c': {
      const char x = p[i + 1];
      i += 2;
      return static_cast<char32_t>(static_cast<unsigned char>(x >= 'a' && x <= 'z' ? x - 32 : x) ^ 0x40);
    }
    case 'N':
      // "\N{U+hhhh}"; "\N" alone (any character but a newline) is no one
      // character.
      if (p.substr(i + 1).starts_with("{U+")) return braced(i + 3, 16);
      return std::nullopt;
    default:
      break;
  }
  if (in_class && e >= '1' && e <= '7') return digits(i, 3, 8);
  if (in_class && e == 'b') {
    ++i;
    return 0x08;
  }
  if (static_cast<unsigned char>(e) >= 0x80 || !is_ascii_alnum(static_cast<unsigned char>(e))) {
    const CodePoint cp = decode_utf8(p, i);
    i += cp.length;
    return cp.value;
  }
  return std::nullopt;
}

// What the engine's compiler makes of a stretch of pattern (see
// Syntax::max_expansion and max_word_boundaries).
struct Cost {
  std::size_t items = 0;       // items, every copy a repeat makes counted
  std::size_t boundaries = 0;  // word boundaries, likewise
  Cost& operator+=(const Cost& o) {
    items += o.items;
    boundaries += o.boundaries;
    return *this;
  }
  Cost& operator-=(const Cost& o) {
    items -= o.items;
    boundaries -= o.boundaries;
    return *this;
  }
};

struct Flags {
  bool ignore_case = false;
  bool multiline = false;
  bool dotall = false;
};

class Rewriter {
 public:
  Rewriter(std::string_view pattern, Flags flags, const Syntax& syntax, std::string_view engine,
           std::string_view field)
      : p_(pattern), flags_(flags), sx_(syntax), engine_(engine), field_(field) {}

  Result<std::string> run() {
    out_.assign(sx_.prefix);
    while (i_ < p_.size()) {
      auto st = step();
      if (!st) return std::move(st).failure();
    }
    if (auto st = within_limits(cost_, p_); !st) return std::move(st).failure();
    return std::move(out_);
  }

 private:
  // An open group: the flags to restore at its end, where its text starts,
  // and whether it is a lookaround (which PostgreSQL cannot repeat).
  struct Frame {
    Flags saved;
    std::size_t start;
    bool assertion;
    Cost outer;  // the enclosing level's cost so far
    // A branch reset "(?|": each alternative numbers its groups from the
    // count at the open, and the most any alternative reached counts after.
    bool branch_reset = false;
    std::size_t captures_at_open = 0;
    std::size_t captures_most = 0;
  };

  Fail refuse(std::string_view construct, std::string_view text) const {
    return fail(fmt("$regex 模式中的{} \"{}\" 在 {} 上不能按本地求值器的含义匹配（字段 {}），拒绝翻译",
                    {construct, text, engine_, field_}));
  }

  // The text from `from` up to and including the next ")" (or the end).
  std::string_view through_close(std::size_t from) const {
    std::size_t end = p_.find(')', from);
    return p_.substr(from, end == std::string_view::npos ? std::string_view::npos : end + 1 - from);
  }

  // A repeatable item starts here, costing `cost`.
  void begin_atom(Cost cost = Cost{1, 0}, bool assertion = false) {
    atom_start_ = out_.size();
    atom_assertion_ = assertion;
    atom_cost_ = cost;
    cost_ += cost;
  }

  void open_frame(bool assertion, bool capturing = false, bool branch_reset = false) {
    frames_.push_back(Frame{flags_, out_.size(), assertion, cost_, branch_reset, captures_, captures_});
    cost_ = Cost{};
    if (capturing) ++captures_;
  }

  // Refuses a stretch costing more than the engine's compiler takes.
  Status within_limits(const Cost& cost, std::string_view text) const {
    if (sx_.max_expansion != 0 && cost.items > sx_.max_expansion) return refuse("展开后过于复杂的部分", text);
    if (sx_.max_word_boundaries != 0 && cost.boundaries > sx_.max_word_boundaries) {
      return refuse(fmt("展开后超过 {} 个单词边界的部分", {std::to_string(sx_.max_word_boundaries)}), text);
    }
    return ok_status();
  }

  void put_char(char32_t c) {
    if (is_ascii_alnum(c)) {
      out_.push_back(static_cast<char>(c));
    } else if (c > 0x20 && c < 0x7F) {
      out_.push_back('\\');
      out_.push_back(static_cast<char>(c));
    } else {
      sx_.code_point(out_, c);
    }
  }

  // The ranges written for a set: no surrogate, nothing below the lowest
  // character the engine's texts hold (no text holds one, so leaving them
  // out changes nothing), ranges joined across the surrogates.
  std::vector<Range> written(CharSet& set) const {
    std::vector<Range> out;
    auto push = [&](char32_t lo, char32_t hi) {
      if (!out.empty() && out.back().second == kSurrogateFirst - 1 && lo == kSurrogateLast + 1) {
        out.back().second = hi;
      } else {
        out.emplace_back(lo, hi);
      }
    };
    for (Range r : set.ranges()) {
      r.first = std::max(r.first, sx_.lowest);
      if (r.first > r.second) continue;
      if (r.first < kSurrogateFirst) push(r.first, std::min<char32_t>(r.second, kSurrogateFirst - 1));
      if (r.second > kSurrogateLast) push(std::max<char32_t>(r.first, kSurrogateLast + 1), r.second);
    }
    return out;
  }

  void put_ranges(const std::vector<Range>& ranges) {
    for (const Range& r : ranges) {
      put_char(r.first);
      if (r.second == r.first) continue;
      if (r.second > r.first + 1) out_.push_back('-');
      put_char(r.second);
    }
  }

  // One character of the set: the character itself when it is alone,
  // otherwise a bracket, positive or negated, whichever is shorter.
  void put_set(CharSet set) {
    std::vector<Range> positive = written(set);
    if (positive.size() == 1 && positive[0].first == positive[0].second) {
      put_char(positive[0].first);
      return;
    }
    CharSet outside = set.complement();
    std::vector<Range> negative = written(outside);
    const bool negate = positive.empty() || (!negative.empty() && negative.size() < positive.size());
    out_ += negate ? "[^" : "[";
    put_ranges(negate ? negative : positive);
    out_.push_back(']');
  }

  void put_literal(char32_t c) {
    begin_atom();
    const CaseVariants variants = flags_.ignore_case ? case_variants(c) : CaseVariants{{c, 0, 0, 0}, 1};
    if (variants.count == 1 && c >= sx_.lowest) {
      put_char(c);
      return;
    }
    if (variants.count == 1) {
      put_set(CharSet{{c, c}});
      return;
    }
    // A few characters, none below the lowest: their bracket, as put_set
    // writes it, without building the set.
    out_.push_back('[');
    for (std::size_t k = 0; k < variants.count;) {
      std::size_t last = k;
      while (last + 1 < variants.count && variants.chars[last + 1] == variants.chars[last] + 1) ++last;
      put_ranges({{variants.chars[k], variants.chars[last]}});
      k = last + 1;
    }
    out_.push_back(']');
  }

  // PCRE's "\b" and "\B" over ASCII word characters.
  void put_word_boundary(bool at) {
    cost_ += Cost{1, 1};
    if (!sx_.word_boundary.empty()) {
      out_ += at ? sx_.word_boundary : sx_.not_word_boundary;
      return;
    }
    std::string w;
    std::swap(w, out_);
    put_set(word_chars());
    std::swap(w, out_);
    out_ += at ? "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))"
               : "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  }

  void put_newline() { put_char('\n'); }

  // "$" and "\Z": the end of the text, or before a newline that ends it.
  void put_end_or_final_newline() {
    out_ += "(?=";
    put_newline();
    out_ += "?";
    out_ += sx_.text_end;
    out_ += ")";
  }

  Status verbatim_pcre(std::string_view construct, std::string_view text) {
    if (!sx_.is_pcre) return refuse(construct, text);
    out_ += text;
    return ok_status();
  }

  // "(?1)", "(?&name)", "\g<1>" and the like: a call of a group, or of the
  // whole pattern ("(?R)", "(?0)", "(?+0)", "\g<0>").
  Status subroutine_call(std::string_view text) {
    begin_atom();
    const std::string_view target = text.substr(text[0] == '\\' ? 3 : 2, text.size() - (text[0] == '\\' ? 4 : 3));
    const bool whole = target == "R" || target == "0" || target == "+0" || target == "-0";
    if (whole && sx_.is_pcre && !sx_.whole_calls) return refuse("整个模式的递归调用", text);
    return verbatim_pcre("子程序调用", text);
  }

  // A back reference: compared with the captured text, ignoring case where
  // "i" holds at this point.
  Status back_reference(std::size_t from) {
    std::string_view text = p_.substr(from, i_ - from);
    if (!sx_.is_pcre) return refuse("反向引用", text);
    begin_atom();
    out_ += flags_.ignore_case ? "(?i:" : "(?:";
    out_ += text;
    out_.push_back(')');
    return ok_status();
  }

  Status step() {
    const char c = p_[i_];
    switch (c) {
      case '\\':
        return escape();
      case '[':
        return bracket();
      case '(':
        return open_group();
      case ')': {
        Frame f = frames_.back();
        frames_.pop_back();
        flags_ = f.saved;
        if (f.branch_reset) captures_ = std::max(captures_, f.captures_most);
        out_.push_back(')');
        atom_start_ = f.start;
        atom_assertion_ = f.assertion;
        atom_cost_ = cost_;
        atom_cost_ += Cost{1, 0};
        cost_ = f.outer;
        cost_ += atom_cost_;
        ++i_;
        return ok_status();
      }
      case '|':
        if (!frames_.empty() && frames_.back().branch_reset) {
          Frame& reset = frames_.back();
          reset.captures_most = std::max(reset.captures_most, captures_);
          captures_ = reset.captures_at_open;
        }
        out_.push_back('|');
        cost_ += Cost{2, 0};
        ++i_;
        return ok_status();
      case '.': {
        ++i_;
        begin_atom();
        CharSet any{{0, kLastChar}};
        put_set(flags_.dotall ? any : CharSet{{0, '\n' - 1}, {'\n' + 1, kLastChar}});
        return ok_status();
      }
      case '^':
        ++i_;
        cost_ += Cost{2, 0};
        if (flags_.multiline) {
          // After a newline, but not after one that ends the text.
          out_ += "(?:\\A|(?<=";
          put_newline();
          out_ += ")(?!";
          out_ += sx_.text_end;
          out_ += "))";
        } else {
          out_ += "\\A";
        }
        return ok_status();
      case '$':
        ++i_;
        cost_ += Cost{2, 0};
        if (flags_.multiline) {
          out_ += "(?=";
          put_newline();
          out_ += "|";
          out_ += sx_.text_end;
          out_ += ")";
        } else {
          put_end_or_final_newline();
        }
        return ok_status();
      case '*':
      case '+':
      case '?':
        return quantifier();
      case '{':
        if (brace_quantifier(i_)) return quantifier();
        ++i_;
        put_literal('{');
        return ok_status();
      default: {
        const CodePoint cp = decode_utf8(p_, i_);
        i_ += cp.length;
        put_literal(cp.value);
        return ok_status();
      }
    }
  }

  // Whether "{" at `at` opens a counted repeat ("{n}", "{n,}", "{n,m}");
  // otherwise PCRE reads it as a literal.
  bool brace_quantifier(std::size_t at) const {
    std::size_t j = at + 1;
    auto number = [&] {
      const std::size_t from = j;
      while (j < p_.size() && is_digit(p_[j])) ++j;
      return j > from;
    };
    if (!number()) return false;
    if (j < p_.size() && p_[j] == '}') return true;
    if (j >= p_.size() || p_[j] != ',') return false;
    ++j;
    number();
    return j < p_.size() && p_[j] == '}';
  }

  Status quantifier() {
    const std::size_t from = i_;
    unsigned long least = 0;  // the fewest repeats
    unsigned long most = 1;   // the most, when bounded
    bool bounded = true;
    if (p_[i_] == '{') {
      const std::size_t close = p_.find('}', i_);
      const std::string_view counts = p_.substr(i_ + 1, close - i_ - 1);
      const std::size_t comma = counts.find(',');
      auto number = [](std::string_view digits) {
        unsigned long v = 0;
        for (char d : digits) v = v * 10 + static_cast<unsigned long>(d - '0');
        return v;
      };
      least = number(counts.substr(0, comma));
      most = comma == std::string_view::npos ? least : number(counts.substr(comma + 1));
      bounded = comma == std::string_view::npos || comma + 1 < counts.size();
      i_ = close + 1;
    } else {
      least = p_[i_] == '+' ? 1 : 0;
      bounded = p_[i_] == '?';
      ++i_;
    }
    std::string text(p_.substr(from, i_ - from));
    // "\E", an empty "\Q\E" and a comment stand for nothing, even between
    // a quantifier and the "?" or "+" that makes it lazy or possessive.
    i_ = past_nothing(i_);
    bool possessive = false;
    if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) {
      possessive = p_[i_] == '+';
      text.push_back(p_[i_]);
      ++i_;
    }
    if (atom_assertion_ && !sx_.is_pcre) {
      // PCRE obeys a repeated lookaround once, or, where it may repeat
      // none at all, tries the rest both with and without it: then it
      // decides nothing.
      if (least == 0) {
        out_.erase(atom_start_);
        cost_ -= atom_cost_;
      }
      return ok_status();
    }
    if (std::max(least, bounded ? most : 0) > sx_.max_repeat) {
      return refuse(fmt("重复次数超过 {} 的量词", {std::to_string(sx_.max_repeat)}), text);
    }
    if (possessive && !sx_.is_pcre) return refuse("占有量词", text);
    // The item once per required count, and once more, with a way round
    // it, per optional count (one for an unbounded repeat's loop).
    const std::size_t optional = bounded ? most - least : 1;
    const Cost repeated{atom_cost_.items * least + (atom_cost_.items + 2) * optional,
                        atom_cost_.boundaries * (least + optional)};
    cost_ -= atom_cost_;
    cost_ += repeated;
    if (auto st = within_limits(repeated, text); !st) return st;
    out_ += text;
    return ok_status();
  }

  // Past every "\E", empty "\Q\E" and comment from `at`.
  std::size_t past_nothing(std::size_t at) const {
    while (true) {
      std::string_view rest = p_.substr(at);
      if (rest.starts_with("\\E")) {
        at += 2;
      } else if (rest.starts_with("\\Q\\E")) {
        at += 4;
      } else if (rest.starts_with("(?#")) {
        at = p_.find(')', at) + 1;
      } else {
        return at;
      }
    }
  }

  Status escape() {
    const std::size_t from = i_;
    ++i_;
    const char e = p_[i_];
    if (auto set = class_escape(e)) {
      ++i_;
      begin_atom();
      put_set(std::move(*set));
      return ok_status();
    }
    switch (e) {
      case 'N':
        if (p_.substr(i_ + 1).starts_with("{U+")) break;
        ++i_;
        begin_atom();
        put_set(CharSet{{0, '\n' - 1}, {'\n' + 1, kLastChar}});
        return ok_status();
      case 'R':
        // Atomic in PCRE: a "\r\n" is taken whole, so "\r" alone only where
        // no "\n" follows.
        ++i_;
        begin_atom(Cost{5, 0});
        out_ += "(?:";
        put_char('\r');
        put_newline();
        out_ += "|";
        put_char('\r');
        out_ += "(?!";
        put_newline();
        out_ += ")|";
        put_set(CharSet{{0x0A, 0x0C}, {0x85, 0x85}, {0x2028, 0x2029}});
        out_ += ")";
        return ok_status();
      case 'b':
      case 'B':
        ++i_;
        put_word_boundary(e == 'b');
        return ok_status();
      case 'A':
      case 'G':  // the start of the search, which starts at the text's start
        ++i_;
        out_ += "\\A";
        return ok_status();
      case 'z':
        ++i_;
        out_ += sx_.text_end;
        return ok_status();
      case 'Z':
        ++i_;
        put_end_or_final_newline();
        return ok_status();
      case 'K':
        // Moves where the reported match starts; whether there is one stays.
        ++i_;
        return ok_status();
      case 'Q':
        return quoted();
      case 'E':
        ++i_;
        return ok_status();
      case 'X':
        ++i_;
        begin_atom();
        return verbatim_pcre("字素簇", p_.substr(from, 2));
      case 'p':
      case 'P': {
        i_ = property_end(i_);
        begin_atom();
        return verbatim_pcre("字符属性类", p_.substr(from, i_ - from));
      }
      case 'C':
        return refuse("单码元匹配", "\\C");
      case 'g': {
        const char kind = p_[i_ + 1];
        if (kind == '<' || kind == '\'') {
          i_ = p_.find(kind == '<' ? '>' : '\'', i_ + 2) + 1;
          return subroutine_call(p_.substr(from, i_ - from));
        }
        if (kind == '{') {
          i_ = p_.find('}', i_) + 1;
        } else {
          ++i_;
          if (p_[i_] == '-' || p_[i_] == '+') ++i_;
          while (i_ < p_.size() && is_digit(p_[i_])) ++i_;
        }
        return back_reference(from);
      }
      case 'k': {
        const char open = p_[i_ + 1];
        const char close = open == '<' ? '>' : open == '{' ? '}' : '\'';
        i_ = p_.find(close, i_ + 2) + 1;
        return back_reference(from);
      }
      default:
        break;
    }
    if (e >= '1' && e <= '9') {
      // All the digits name a group when they make a number below 10, start
      // with 8 or 9, or count no more groups than stand before; otherwise
      // up to three octal digits make a character ("\101" is "A"), and any
      // digit after them is itself.
      std::size_t end = i_;
      unsigned long number = 0;
      while (end < p_.size() && is_digit(p_[end])) {
        number = std::min<unsigned long>(number * 10 + static_cast<unsigned long>(p_[end] - '0'), kNoGroup);
        ++end;
      }
      if (number < 10 || e >= '8' || number <= captures_) {
        i_ = end;
        return back_reference(from);
      }
      auto ch = char_escape(p_, i_, true);
      put_literal(*ch);
      return ok_status();
    }
    auto ch = char_escape(p_, i_, false);
    if (!ch) return refuse("转义", p_.substr(from, 2));
    put_literal(*ch);
    return ok_status();
  }

  // Past "\p" or "\P" at `at`: "\pL" or "\p{…}".
  std::size_t property_end(std::size_t at) const {
    if (p_[at + 1] == '{') return p_.find('}', at) + 1;
    return at + 2;
  }

  // "\Q…\E": every character literal.
  Status quoted() {
    ++i_;
    const std::size_t end = std::min(p_.find("\\E", i_), p_.size());
    while (i_ < end) {
      const CodePoint cp = decode_utf8(p_, i_);
      i_ += cp.length;
      put_literal(cp.value);
    }
    if (i_ < p_.size()) i_ += 2;
    return ok_status();
  }

  Status open_group() {
    const std::size_t from = i_;
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') return refuse("回溯控制动词或断言", through_close(from));
    if (i_ + 1 >= p_.size() || p_[i_ + 1] != '?') {
      open_frame(false, true);
      out_.push_back('(');
      ++i_;
      return ok_status();
    }
    const char k = p_[i_ + 2];
    const char k2 = i_ + 3 < p_.size() ? p_[i_ + 3] : '\0';
    auto open = [&](std::size_t length, std::string_view written, bool assertion, bool branch_reset = false) {
      open_frame(assertion, false, branch_reset);
      out_ += written;
      i_ += length;
      return ok_status();
    };
    switch (k) {
      case ':':
        return open(3, "(?:", false);
      case '|':
        // Branch reset renumbers groups, which only back references read;
        // an engine without them takes a plain group.
        return open(3, sx_.is_pcre ? "(?|" : "(?:", false, true);
      case '>':
        if (!sx_.is_pcre) return refuse("原子组", "(?>");
        return open(3, "(?>", false);
      case '=':
      case '!':
        return open(3, p_.substr(i_, 3), true);
      case '<':
        if (k2 == '=' || k2 == '!') return open(4, p_.substr(i_, 4), true);
        if (k2 == '*') return refuse("非原子断言", "(?<*");
        return named_group(p_.find('>', i_) + 1);
      case '\'':
        return named_group(p_.find('\'', i_ + 3) + 1);
      case 'P':
        if (k2 == '<') return named_group(p_.find('>', i_) + 1);
        i_ = p_.find(')', i_) + 1;
        if (k2 == '=') return back_reference(from);
        begin_atom();
        return verbatim_pcre("子程序调用", p_.substr(from, i_ - from));
      case '#':
        i_ = p_.find(')', i_) + 1;
        return ok_status();
      case '(':
        return condition();
      case 'C':
        return refuse("标注", through_close(from));
      case '*':
        return refuse("非原子断言", "(?*");
      case 'R':
      case '&':
      case '+':
        i_ = p_.find(')', i_) + 1;
        return subroutine_call(p_.substr(from, i_ - from));
      default:
        break;
    }
    if (is_digit(k) || (k == '-' && is_digit(k2))) {
      i_ = p_.find(')', i_) + 1;
      return subroutine_call(p_.substr(from, i_ - from));
    }
    return options();
  }

  // "(?<name>", "(?'name'", "(?P<name>", the name ending before `body`.
  Status named_group(std::size_t body) {
    open_frame(false, true);
    // Without back references the name reads nowhere.
    out_ += sx_.is_pcre ? p_.substr(i_, body - i_) : std::string_view("(");
    i_ = body;
    return ok_status();
  }

  // "(?(condition)yes|no)": the condition is a group number or name, or an
  // assertion, which is rewritten as any other group.
  Status condition() {
    if (!sx_.is_pcre) return refuse("条件组", through_close(i_));
    open_frame(false);
    const char first = p_[i_ + 3];
    if (first == '?' || first == '*') {
      out_ += "(?";
      i_ += 2;
      return ok_status();
    }
    const std::size_t end = p_.find(')', i_ + 3) + 1;
    out_ += p_.substr(i_, end - i_);
    i_ = end;
    return ok_status();
  }

  // "(?ims-ims)" and "(?ims-ims:": i, m and s change what the rest of the
  // enclosing group (or of the group opened here) is rewritten as.
  Status options() {
    const std::size_t from = i_;
    std::size_t j = i_ + 2;
    Flags next = flags_;
    bool on = true;
    if (p_[j] == '^') {
      next = Flags{};
      ++j;
    }
    for (; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
      switch (p_[j]) {
        case '-':
          on = false;
          break;
        case 'i':
          next.ignore_case = on;
          break;
        case 'm':
          next.multiline = on;
          break;
        case 's':
          next.dotall = on;
          break;
        default:
          return refuse("内联选项", p_.substr(from, p_.find_first_of(":)", from) + 1 - from));
      }
    }
    i_ = j + 1;
    if (p_[j] == ')') {
      flags_ = next;
      return ok_status();
    }
    open_frame(false);
    flags_ = next;
    out_ += "(?:";
    return ok_status();
  }

  // One item of a bracket, read by PCRE's rules.
  struct ClassItem {
    enum Kind { Char, Hyphen, Set, Verbatim } kind;
    char32_t c = 0;
    CharSet set;
    std::string_view text;
  };

  // Whether "[" at `at` opens a POSIX class "[:name:]": PCRE looks for ":]"
  // before any "]" or "[:".
  std::optional<std::size_t> posix_end(std::size_t at) const {
    if (at + 1 >= p_.size() || p_[at + 1] != ':') return std::nullopt;
    for (std::size_t j = at + 2; j < p_.size(); ++j) {
      if (p_[j] == '\\' && j + 1 < p_.size() && (p_[j + 1] == ']' || p_[j + 1] == '\\')) {
        ++j;
      } else if ((p_[j] == '[' && j + 1 < p_.size() && p_[j + 1] == ':') || p_[j] == ']') {
        return std::nullopt;
      } else if (p_[j] == ':' && j + 1 < p_.size() && p_[j + 1] == ']') {
        return j;
      }
    }
    return std::nullopt;
  }

  Status bracket() {
    // Spencer's word start and end, which PCRE reads as "\b(?=\w)" and
    // "\b(?<=\w)": a quantifier after them repeats the lookaround.
    for (std::string_view edge : {"[[:<:]]", "[[:>:]]"}) {
      if (p_.substr(i_).starts_with(edge)) {
        i_ += edge.size();
        put_word_boundary(true);
        begin_atom(Cost{2, 0}, true);
        out_ += edge[3] == '<' ? "(?=" : "(?<=";
        put_set(word_chars());
        out_.push_back(')');
        return ok_status();
      }
    }
    const std::size_t from = i_;
    ++i_;
    bool negate = false;
    bool takes_wide = false;  // a negated class has taken in every character past 255
    if (p_[i_] == '^') {
      negate = true;
      ++i_;
    }
    std::vector<ClassItem> items;
    bool first = true;
    bool in_quote = false;
    while (true) {
      const char c = p_[i_];
      if (in_quote) {
        if (p_.substr(i_).starts_with("\\E")) {
          in_quote = false;
          i_ += 2;
          continue;
        }
        const CodePoint cp = decode_utf8(p_, i_);
        i_ += cp.length;
        items.push_back(ClassItem{ClassItem::Char, cp.value, {}, {}});
        first = false;
        continue;
      }
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (c == '[') {
        if (auto end = posix_end(i_)) {
          std::string_view name = p_.substr(i_ + 2, *end - i_ - 2);
          const bool outside = name.starts_with('^');
          if (outside) name.remove_prefix(1);
          // Under "i" PCRE reads either case class as both.
          if (flags_.ignore_case && (name == "lower" || name == "upper")) name = "alpha";
          auto named = posix_class(name);
          if (!named) return refuse("POSIX 字符类", p_.substr(i_, *end + 2 - i_));
          // PCRE2 10.42 forgets, at a POSIX class, that a negated class
          // before it in the bracket ("\D", "[:^alpha:]") took in every
          // character past 255; what the bracket means there depends on the
          // library's version.
          if (!outside && takes_wide) return refuse("否定类之后的 POSIX 字符类", p_.substr(from, *end + 2 - from));
          takes_wide = outside;
          CharSet set = std::move(*named);
          items.push_back(ClassItem{ClassItem::Set, 0, outside ? set.complement() : set, {}});
          i_ = *end + 2;
          continue;
        }
      }
      if (c == '-') {
        items.push_back(ClassItem{ClassItem::Hyphen, '-', {}, {}});
        ++i_;
        continue;
      }
      if (c != '\\') {
        const CodePoint cp = decode_utf8(p_, i_);
        i_ += cp.length;
        items.push_back(ClassItem{ClassItem::Char, cp.value, {}, {}});
        continue;
      }
      const std::size_t esc = i_;
      ++i_;
      const char e = p_[i_];
      if (e == 'Q') {
        in_quote = true;
        ++i_;
        continue;
      }
      if (e == 'E') {
        ++i_;
        continue;
      }
      if (auto set = class_escape(e)) {
        ++i_;
        takes_wide = takes_wide || e == 'D' || e == 'W' || e == 'S';
        items.push_back(ClassItem{ClassItem::Set, 0, std::move(*set), {}});
        continue;
      }
      if (e == 'p' || e == 'P') {
        i_ = property_end(i_);
        std::string_view text = p_.substr(esc, i_ - esc);
        if (!sx_.is_pcre) return refuse("字符属性类", text);
        items.push_back(ClassItem{ClassItem::Verbatim, 0, {}, text});
        continue;
      }
      auto ch = char_escape(p_, i_, true);
      if (!ch) return refuse("转义", p_.substr(esc, 2));
      items.push_back(ClassItem{ClassItem::Char, *ch, {}, {}});
    }
    // A hyphen between two characters makes a range; anywhere else it is
    // a character, which may itself start a range.
    CharSet literal, fixed;
    std::string verbatim;
    for (std::size_t k = 0; k < items.size(); ++k) {
      ClassItem& item = items[k];
      if (item.kind == ClassItem::Set) {
        fixed.add(item.set);
        continue;
      }
      if (item.kind == ClassItem::Verbatim) {
        verbatim += item.text;
        continue;
      }
      if (k + 2 < items.size() && items[k + 1].kind == ClassItem::Hyphen &&
          (items[k + 2].kind == ClassItem::Char || items[k + 2].kind == ClassItem::Hyphen)) {
        literal.add(item.c, items[k + 2].c);
        k += 2;
        continue;
      }
      literal.add(item.c);
    }
    // Case variants join the characters written, not the classes.
    CharSet set = flags_.ignore_case ? folded(std::move(literal)) : std::move(literal);
    set.add(fixed);
    begin_atom();
    if (!verbatim.empty()) {
      // PCRE2 10.42 drops, in a negated bracket that also holds "\p", the
      // characters past 255 a negated class took in ("[^\p{Greek}\D]" takes
      // "ı").
      if (negate && takes_wide) return refuse("否定字符类中同时出现的字符属性类与否定类", p_.substr(from, i_ - from));
      out_ += negate ? "[^" : "[";
      put_ranges(written(set));
      out_ += verbatim;
      out_.push_back(']');
      return ok_status();
    }
    put_set(negate ? set.complement() : std::move(set));
    return ok_status();
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::string out_;
  Flags flags_;
  std::vector<Frame> frames_;
  // Where the last repeatable item starts in the text written, and whether
  // it is a lookaround.
  std::size_t atom_start_ = 0;
  bool atom_assertion_ = false;
  Cost atom_cost_;
  // The cost written so far at the current level of groups.
  Cost cost_;
  // The capturing groups opened so far, as PCRE numbers them.
  std::size_t captures_ = 0;
  const Syntax& sx_;
  std::string_view engine_;
  std::string_view field_;
};

}  // namespace

Result<std::string> rewrite(std::string_view pattern, std::string_view options, const Syntax& syntax,
                            std::string_view engine, std::string_view field) {
  // The pattern as the local evaluator compiles it: what it refuses, the
  // translation refuses with the same words; what it takes is well formed,
  // which the rewriting relies on.
  std::string expression;
  if (!options.empty()) expression.append("(?").append(options).push_back(')');
  expression.append(pattern);
  auto compiled = local::regex::Pattern::compile(expression, pattern);
  if (!compiled) return fail(fmt("{}（字段 {}）", {compiled.error(), field}));
  Flags flags;
  for (char c : options) {
    if (c == 'i') flags.ignore_case = true;
    if (c == 'm') flags.multiline = true;
    if (c == 's') flags.dotall = true;
  }
  auto rewritten = Rewriter(pattern, flags, syntax, engine, field).run();
  // Written out, the pattern may pass what the library compiles (64 KiB of
  // compiled code) where the caller's did not; no item grows more than
  // kMostGrowth times, so a small one is not compiled again.
  if (rewritten && syntax.is_pcre && compiled->compiled_size() * kMostGrowth > kPcreCodeLimit &&
      !local::regex::Pattern::compile(*rewritten, pattern)) {
    return fail(fmt("$regex 模式 \"{}\" 写成 {} 的形式后过大，引擎无法编译（字段 {}），拒绝翻译", {pattern, engine, field}));
  }
  return rewritten;
}

}  // namespace orvane::dialect::regex
