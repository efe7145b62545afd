// Sets of characters as the local evaluator's PCRE reads them.
#include "dialect/regex_set.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "dialect/regex_case_table.hpp"
#include "text.hpp"

namespace orvane::dialect::regex {

// Appends each range as it stands; sorting and merging wait until ranges() is next read, so
// repeated adds stay cheap.
void CharSet::add(const CharSet& other) {
  for (const Range& r : other.ranges_) add(r.first, r.second);
}

const std::vector<Range>& CharSet::ranges() {
  // Sorts by start, then merges ranges that overlap or touch: {6,9},{1,2},{3,5} sort to
  // {1,2},{3,5},{6,9}, and since 3 <= 2+1 and 6 <= 5+1 they merge into {1,9}, keeping the header's
  // sorted, disjoint, non-adjacent form.
  if (!sorted_) {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<Range> merged;
    for (const Range& r : ranges_) {
      if (!merged.empty() && r.first <= merged.back().second + 1) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    ranges_ = std::move(merged);
    sorted_ = true;
  }
  return ranges_;
}

bool CharSet::contains(char32_t c) {
  const auto& rs = ranges();
  // upper_bound finds the first range starting past c, so only the range before it can hold c:
  // with {1,9},{20,30} and c=15 it lands on {20,30}, and {1,9} ends below 15, giving false.
  auto it = std::upper_bound(rs.begin(), rs.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != rs.begin() && std::prev(it)->second >= c;
}

CharSet CharSet::complement() {
  CharSet out;
  // Walks the gaps between the merged ranges from 0: {0,9},{20,30} gives 10..19 and then
  // 31..U+10FFFF. The first range adds nothing here because it starts at next.
  char32_t next = 0;
  for (const Range& r : ranges()) {
    if (r.first > next) out.add(next, r.first - 1);
    next = r.second + 1;
  }
  if (next <= kLastChar) out.add(next, kLastChar);
  return out;
}

// The set with every character PCRE2 takes for a member of it under "i".
CharSet folded(CharSet set) {
  namespace table = regex_case_table;
  // Starts from the set itself. For each range it adds the shifted member of every run it overlaps
  // in both the upward and the downward table.
  CharSet out = set;
  for (const auto* runs : {&table::kUpRuns, &table::kDownRuns}) {
    for (const Range& r : set.ranges()) {
      // Runs are sorted and apart, so also sorted by their last member.
      auto run = std::lower_bound(std::begin(*runs), std::end(*runs), r.first,
                                  [](const table::Run& x, char32_t c) { return x.last < c; });
      for (; run != std::end(*runs) && run->first <= r.second; ++run) {
        char32_t m = std::max(r.first, run->first);
        // Aligns m up to the run's next member. With first 0x100, stride 2 and m 0x103, off is 1,
        // so m becomes 0x104.
        if (const char32_t off = (m - run->first) % run->stride; off != 0) m += run->stride - off;
        for (; m <= std::min(r.second, run->last); m += run->stride) {
          out.add(static_cast<char32_t>(static_cast<std::int64_t>(m) + run->delta));
        }
      }
    }
  }
  // A larger set joins the result whole once any of its nonzero members is in the input set.
  for (const auto& members : table::kLargerSets) {
    bool meets = false;
    for (char32_t m : members) meets = meets || (m != 0 && set.contains(m));
    if (!meets) continue;
    for (char32_t m : members) {
      if (m != 0) out.add(m);
    }
  }
  return out;
}

CaseVariants case_variants(char32_t c) {
  namespace table = regex_case_table;
  // Starts with c alone. Each run table adds at most one variant, and only when c lies on a run's
  // stride.
  CaseVariants out{{c, 0, 0, 0}, 1};
  for (const auto* runs : {&table::kUpRuns, &table::kDownRuns}) {
    auto run = std::lower_bound(std::begin(*runs), std::end(*runs), c,
                                [](const table::Run& x, char32_t v) { return x.last < v; });
    if (run != std::end(*runs) && run->first <= c && (c - run->first) % run->stride == 0) {
      out.chars[out.count++] = static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta);
    }
  }
  // 0 pads the larger sets and is no member.
  if (out.count == 1 && c != 0) {
    for (const auto& members : table::kLargerSets) {
      if (std::find(std::begin(members), std::end(members), c) == std::end(members)) continue;
      out.count = 0;
      for (char32_t m : members) {
        if (m != 0) out.chars[out.count++] = m;
      }
      break;
    }
  }
  // Sorted so the variants come out ascending, as CaseVariants promises.
  std::sort(out.chars, out.chars + out.count);
  return out;
}

// "\d", "\w", "\s", "\h", "\v" and their negations, as the local evaluator
// reads them: no Unicode properties, so the first three are ASCII.
std::optional<CharSet> class_escape(char e) {
  CharSet set;
  // ascii_lower lets an upper-case letter pick the same set as its lower-case one, and the return
  // below complements it. For 'D' that gives {0,0x2F} and {0x3A,U+10FFFF}.
  switch (ascii_lower(e)) {
    case 'd':
      set = {{'0', '9'}};
      break;
    case 'w':
      set = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
      break;
    case 's':
      set = {{0x09, 0x0D}, {' ', ' '}};
      break;
    case 'h':
      set = {{0x09, 0x09}, {' ', ' '}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200A},
             {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
      break;
    case 'v':
      set = {{0x0A, 0x0D}, {0x85, 0x85}, {0x2028, 0x2029}};
      break;
    default:
      return std::nullopt;
  }
  return e >= 'A' && e <= 'Z' ? set.complement() : set;
}

// A POSIX class by name, as the local evaluator reads it (ASCII only).
std::optional<CharSet> posix_class(std::string_view name) {
  // Unknown names fall through to std::nullopt, letting the caller refuse them.
  if (name == "alpha") return CharSet{{'A', 'Z'}, {'a', 'z'}};
  if (name == "digit") return CharSet{{'0', '9'}};
  if (name == "alnum") return CharSet{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
  if (name == "word") return CharSet{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  if (name == "lower") return CharSet{{'a', 'z'}};
  if (name == "upper") return CharSet{{'A', 'Z'}};
  if (name == "space") return CharSet{{0x09, 0x0D}, {' ', ' '}};
  if (name == "blank") return CharSet{{0x09, 0x09}, {' ', ' '}};
  if (name == "cntrl") return CharSet{{0x00, 0x1F}, {0x7F, 0x7F}};
  if (name == "graph") return CharSet{{0x21, 0x7E}};
  if (name == "print") return CharSet{{0x20, 0x7E}};
  if (name == "punct") return CharSet{{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}};
  if (name == "xdigit") return CharSet{{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
  if (name == "ascii") return CharSet{{0x00, 0x7F}};
  return std::nullopt;
}

// Dereferences directly because 'w' always yields a set above.
CharSet word_chars() { return *class_escape('w'); }

}  // namespace orvane::dialect::regex
