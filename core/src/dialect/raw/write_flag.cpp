// The write flag of hand-written SQL. A host routes statements by it, and a
// write taken for a read goes past read-only gates, so every doubt counts as
// a write. A statement that begins like a read still writes through a CTE
// ending in DELETE, SELECT … INTO, a locking clause, EXPLAIN ANALYZE of a
// write, a user-variable assignment, or a call of a function that changes a
// sequence, a lock or a setting; so a read calls only functions on its
// dialect's list (dialect/read_rules), and any statement that begins
// otherwise is a write.
#include "dialect/raw/write_flag.hpp"

#include <array>

#include "dialect/traits.hpp"
#include "text.hpp"

namespace orvane::dialect::raw {

namespace {

// First keywords of the statements that may read; a SHOW statement is
// scanned only for an expression (SHOW CREATE TABLE names CREATE and reads).
constexpr std::array<std::string_view, 8> kReadKeywords{"SELECT", "WITH",    "VALUES",   "TABLE",
                                                        "PRAGMA", "EXPLAIN", "DESCRIBE", "SHOW"};

// Keywords that make a read-looking statement a write wherever they stand.
// NEXTVAL and SETVAL also work without "(": "seq.nextval" under MariaDB's
// sql_mode=ORACLE.
constexpr std::array<std::string_view, 13> kWriteWords{"INSERT", "UPDATE",   "DELETE", "MERGE",   "UPSERT",
                                                       "CREATE", "DROP",     "ALTER",  "TRUNCATE", "INTO",
                                                       "REPLACE", "NEXTVAL", "SETVAL"};

// EXPLAIN and DESCRIBE run the statement they explain with ANALYZE. A
// prepared statement that EXECUTE names is one the scan never sees, and
// PostgreSQL takes ANALYZE spelt as a quoted option too: EXPLAIN ("analyze")
// EXECUTE p runs whatever p does.
constexpr std::array<std::string_view, 3> kExplainRuns{"ANALYZE", "ANALYSE", "EXECUTE"};

// Words between EXPLAIN and the statement it explains that only choose the
// output: SQLite's QUERY PLAN, PostgreSQL's VERBOSE, MySQL's EXTENDED,
// PARTITIONS and FORMAT = name.
constexpr std::array<std::string_view, 6> kExplainOptions{"QUERY",    "PLAN",       "VERBOSE",
                                                          "EXTENDED", "PARTITIONS", "FORMAT"};

// The words after FOR that make a locking clause (FOR UPDATE is a write
// already): FOR SHARE, FOR KEY SHARE, FOR NO KEY UPDATE.
constexpr std::array<std::string_view, 3> kLockAfterFor{"SHARE", "KEY", "NO"};

// Words that end a FROM list at their level.
constexpr std::array<std::string_view, 15> kFromListEnds{
    "WHERE", "GROUP", "HAVING", "WINDOW", "ORDER",  "LIMIT",  "OFFSET",   "FETCH",
    "FOR",   "UNION", "INTERSECT", "EXCEPT", "SELECT", "VALUES", "RETURNING"};

// Parenthesis levels the scan follows; text nested deeper counts as a write,
// so hostile nesting costs no more memory than this.
constexpr std::size_t kMaxParenDepth = 512;
// Aliases of call values, and names after another name and ".", that a
// statement keeps; past these every such name must be a listed function.
constexpr std::size_t kMaxAliases = 1024;
constexpr std::size_t kMaxAttributes = 4096;

template <class Words>
bool is_one_of(std::string_view word, const Words& words) {
  for (std::string_view w : words) {
    if (ascii_iequals(word, w)) return true;
  }
  return false;
}

bool is_space(const Token& token) {
  if (token.kind != TokenKind::Other) return false;
  const char c = token.text.front();
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_other(const Token& token, char c) {
  return token.kind == TokenKind::Other && token.text.size() == 1 && token.text.front() == c;
}

// Comments, and the opener and closer of an executable comment, whose
// content is code: none of them separates a name from its "(".
bool is_comment(const Token& token) {
  if (token.kind == TokenKind::Other) return token.text.size() > 1;  // "/*!…" or "*/"
  return is_comment_region(token);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A quoted identifier without its quotes (SQLite takes a '…' string for a
// table's name too); any other text as it stands.
std::string_view unquoted(std::string_view name) {
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '`' || name.front() == '[' || name.front() == '\'')) {
    return name.substr(1, name.size() - 2);
  }
  return name;
}

// Whether `word` stands in `text` as a whole word, in any ASCII case.
bool holds_word(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_byte(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_word_byte(text[j])) ++j;
    if (ascii_iequals(text.substr(i, j - i), word)) return true;
    i = j;
  }
  return false;
}

}  // namespace

WriteFlagScan::WriteFlagScan(Backend backend) : reads_(*backend.traits().reads), levels_(1) {}

bool WriteFlagScan::prev_is(char c) const {
  return prev_kind_ == TokenKind::Other && prev_text_.size() == 1 && prev_text_.front() == c;
}

bool WriteFlagScan::prev_is_word(std::string_view word) const {
  return prev_kind_ == TokenKind::Word && ascii_iequals(prev_text_, word);
}

void WriteFlagScan::start_body(std::string_view keyword) {
  stage_ = Stage::Body;
  ++statements_;
  kind_ = Kind::Scanned;
  if (!is_one_of(keyword, kReadKeywords)) {
    decide_write();
  } else if (ascii_iequals(keyword, "SHOW")) {
    kind_ = Kind::Show;
  } else if (ascii_iequals(keyword, "EXPLAIN") || ascii_iequals(keyword, "DESCRIBE")) {
    kind_ = Kind::Explain;
    explain_ = Explain::Prefix;
  } else if (ascii_iequals(keyword, "PRAGMA")) {
    kind_ = Kind::Pragma;
    pragma_ = Pragma::Name;
    pragma_name_ = {};
  } else if (ascii_iequals(keyword, "WITH")) {
    levels_.back().cte = Cte::Name;
  }
  prev_kind_ = TokenKind::Word;
  prev_text_ = keyword;
}

bool WriteFlagScan::statement_writes() const {
  // A "(" with nothing after it is no read.
  if (stage_ == Stage::Paren) return true;
  for (const Attribute& attribute : attributes_) {
    if (!attribute_reads(attribute)) return true;
  }
  if (attributes_dropped_ && (aliases_unknown_ || !aliases_.empty())) return true;
  if (pending_ && !table_reads(*pending_)) return true;
  // An EXPLAIN that explains nothing, or whose option list never closed.
  if (stage_ == Stage::Body && explain_ != Explain::None && explain_ != Explain::Table) return true;
  if (stage_ != Stage::Body || kind_ != Kind::Pragma) return false;
  if (pragma_ == Pragma::Name) return prev_is('.') || !reads_.pragma_reads(pragma_name_, false);
  return pragma_ == Pragma::Argument;  // its ")" missing
}

void WriteFlagScan::end_statement() {
  // A statement of blanks and comments is empty and ignored.
  if (statement_writes()) decide_write();
  stage_ = Stage::Start;
  comment_first_ = false;
  explain_ = Explain::None;
  levels_.assign(1, Level{});
  pending_.reset();
  opening_call_ = {};
  opening_columns_ = false;
  prev_kind_ = TokenKind::Other;
  prev_text_ = {};
  aliases_.clear();
  attributes_.clear();
  attributes_dropped_ = false;
  alias_step_ = AliasStep::None;
  aliases_unknown_ = false;
}

void WriteFlagScan::feed_body(const Token& token) {
  if (is_space(token) || is_comment(token)) {
    if (pending_) pending_->apart = true;
    return;
  }
  switch (kind_) {
    case Kind::Show:
      feed_show(token);
      break;
    case Kind::Pragma:
      feed_pragma(token);
      break;
    case Kind::Explain:
      if (explain_ != Explain::None) {
        feed_explain(token);
        break;
      }
      feed_scanned(token);
      break;
    case Kind::Scanned:
      feed_scanned(token);
      break;
  }
  prev_kind_ = token.kind;
  prev_text_ = token.text;
}

void WriteFlagScan::feed_show(const Token& token) {
  // SHOW … WHERE takes any expression (MariaDB evaluates it per row, calls
  // included); SHOW … LIKE goes with it.
  if (token.kind == TokenKind::Word && (ascii_iequals(token.text, "WHERE") || ascii_iequals(token.text, "LIKE"))) {
    decide_write();
  }
}

void WriteFlagScan::feed_pragma(const Token& token) {
  switch (pragma_) {
    case Pragma::Name: {
      // PRAGMA [schema.]name, then the end, "(argument)" or "= value".
      const bool name_next = pragma_name_.empty() || prev_is('.');
      if (token.kind == TokenKind::Word && name_next) {
        pragma_name_ = token.text;
      } else if (is_other(token, '(') && !name_next && reads_.pragma_reads(pragma_name_, true)) {
        pragma_ = Pragma::Argument;
      } else if (!is_other(token, '.') || name_next) {
        decide_write();  // "= value" sets one; a quoted name or anything else is no plain read
      }
      return;
    }
    case Pragma::Argument:
      // A name or a number; anything in parentheses is no pragma argument.
      if (is_other(token, ')')) {
        pragma_ = Pragma::Done;
      } else if (is_other(token, '(')) {
        decide_write();
      }
      return;
    case Pragma::Done:
      return decide_write();
  }
}

void WriteFlagScan::feed_explain(const Token& token) {
  const bool word = token.kind == TokenKind::Word;
  switch (explain_) {
    case Explain::None:
      return;
    case Explain::Prefix:
      if (word && is_one_of(token.text, kExplainRuns)) return decide_write();
      if (word && is_one_of(token.text, kReadKeywords)) {
        // The explained statement is judged as it would be alone: SQLite
        // applies a pragma while it prepares EXPLAIN PRAGMA name = value.
        explain_ = Explain::None;
        return start_body(token.text);
      }
      // An option word, "=" and the name of a format after it.
      if ((word && (is_one_of(token.text, kExplainOptions) || prev_is('='))) || is_other(token, '=')) return;
      if (is_other(token, '(')) {
        explain_ = Explain::ListStart;
        return;
      }
      // A table to describe (and a column or pattern after it), or a
      // statement that is no read.
      if (!reads_.explain_names_table) return decide_write();
      explain_ = Explain::Table;
      return feed_explain(token);
    case Explain::Table:
      if (word && !is_one_of(token.text, kWriteWords)) return;
      if (token.kind == TokenKind::Region || is_other(token, '.')) return;
      return decide_write();
    case Explain::ListStart:
      if (word && is_one_of(token.text, kReadKeywords)) {
        explain_ = Explain::None;
        levels_.push_back(Level{});
        return start_body(token.text);
      }
      explain_ = Explain::List;
      [[fallthrough]];
    case Explain::List:
      // Options as PostgreSQL reads them: a name (a quoted one too) and a
      // value. ANALYZE runs the statement however it is spelt; an escaped
      // name (U&"…") or anything but names, values and commas makes no
      // plain read.
      if (token.kind == TokenKind::Word || token.kind == TokenKind::Region) {
        if (is_one_of(token.kind == TokenKind::Region ? unquoted(token.text) : token.text, kExplainRuns)) {
          return decide_write();
        }
        return;
      }
      if (is_other(token, ',')) return;
      if (is_other(token, ')')) {
        explain_ = Explain::Prefix;
        return;
      }
      return decide_write();
  }
}

bool WriteFlagScan::step_with_list(const Token& token) {
  Cte& level = levels_.back().cte;
  const bool word = token.kind == TokenKind::Word;
  // WITH opens a list only where a query begins: first in its parenthesis
  // (the statement's own WITH is its keyword). WITH TIME ZONE or WITH
  // ORDINALITY elsewhere opens none.
  if (word && prev_is('(') && ascii_iequals(token.text, "WITH")) {
    level = Cte::Name;
    return false;
  }
  switch (level) {
    case Cte::None:
      return false;
    case Cte::Name:
      if (word && ascii_iequals(token.text, "RECURSIVE")) return false;
      if (word || token.kind == TokenKind::Region) {
        level = Cte::Rest;
        return true;
      }
      break;
    case Cte::Rest:
      if (word && (ascii_iequals(token.text, "AS") || ascii_iequals(token.text, "NOT") ||
                   ascii_iequals(token.text, "MATERIALIZED"))) {
        return true;
      }
      if (is_other(token, ',')) {
        level = Cte::Name;
        return false;
      }
      // The column list follows the name, the body AS or MATERIALIZED; a
      // "(" after a body begins the query.
      if (is_other(token, '(') && !prev_is(')')) return false;
      break;
  }
  // Anything else ends the list: what follows is the query, read in full.
  level = Cte::None;
  return false;
}

bool WriteFlagScan::table_reads(const Pending& name) const {
  if (name.parameter) return true;
  const std::string_view pragma = reads_.pragma_of_table(name.quoted ? unquoted(name.name) : name.name);
  return name.exempt || pragma.empty() || reads_.pragma_reads(pragma, false);
}

bool WriteFlagScan::call_reads(const Pending& call) {
  if (call.exempt) return true;
  if (call.quoted) return false;
  if (const std::string_view pragma = reads_.pragma_of_table(call.name); !pragma.empty()) {
    return reads_.pragma_reads(pragma, true);
  }
  Listed listed = Listed::No;
  if (!call.qualified) {
    listed = reads_.listed(call.name, call.before);
    // ROWS FROM (f(x), …) gives the values of its calls a name as one call does.
    if (listed == Listed::KeyWord && ascii_iequals(call.name, "FROM") && ascii_iequals(call.before, "ROWS")) {
      listed = Listed::Value;
    }
  } else if (!reads_.catalog_schema.empty() && ascii_iequals(call.qualifier, reads_.catalog_schema)) {
    listed = reads_.listed(call.name, {}) == Listed::Value ? Listed::Value : Listed::No;
  }
  if (listed == Listed::Value && call.apart && reads_.needs_paren_right_after(call.name)) return false;
  if (listed == Listed::Value) opening_call_ = call.name;
  return listed != Listed::No;
}

bool WriteFlagScan::attribute_reads(const Attribute& attribute) const {
  if (aliases_unknown_) return false;
  const std::string_view qualifier = unquoted(attribute.qualifier);
  bool alias_found = false;
  for (const ValueAlias& alias : aliases_) {
    if (!ascii_iequals(unquoted(alias.name), qualifier)) continue;
    alias_found = true;
    if (attribute.quoted) return false;
    const std::string_view columns = reads_.value_columns(alias.call);
    if (columns == "*" || holds_word(columns, attribute.name)) continue;
    // A value without a column list has one column, named after its alias.
    const bool column = alias.columns.empty() ? ascii_iequals(unquoted(alias.name), attribute.name)
                                              : holds_word(alias.columns, attribute.name);
    if (!column) return false;
  }
  // A quoted qualifier may spell an alias otherwise (U&"…", letter case).
  return alias_found || attribute.qualifier == qualifier || aliases_.empty();
}

void WriteFlagScan::add_alias(std::string_view name) {
  if (aliases_.size() >= kMaxAliases) {
    aliases_unknown_ = true;
    return;
  }
  aliases_.push_back(ValueAlias{name, alias_call_, {}});
}

void WriteFlagScan::step_alias(const Token& token) {
  const bool word = token.kind == TokenKind::Word;
  const bool name = word || token.kind == TokenKind::Region;
  const AliasStep step = alias_step_;
  alias_step_ = AliasStep::None;
  switch (step) {
    case AliasStep::None:
      return;
    case AliasStep::AfterCall:
      // A word here may be an alias or a key word; taking it for an alias
      // only makes the scan stricter.
      if (word && ascii_iequals(token.text, "AS")) {
        alias_step_ = AliasStep::AfterAs;
      } else if (name) {
        add_alias(token.text);
        alias_step_ = AliasStep::AfterName;
      }
      return;
    case AliasStep::AfterAs:
      if (name) {
        add_alias(token.text);
        alias_step_ = AliasStep::AfterName;
      }
      return;
    case AliasStep::AfterName:
      if (is_other(token, '(')) opening_columns_ = !aliases_unknown_;
      // U&"…": the alias is not the name the text shows.
      if (is_other(token, '&')) aliases_unknown_ = true;
      return;
  }
}

bool WriteFlagScan::at_from_item() const {
  return levels_.back().from_list && (prev_is(',') || prev_is('(') || prev_is_word("FROM") ||
                                      prev_is_word("JOIN") || prev_is_word("LATERAL"));
}

void WriteFlagScan::step_from_list(std::string_view word) {
  // A value whose name the scan cannot tell may be any qualifier.
  if (at_from_item() && reads_.hides_value_name(word)) aliases_unknown_ = true;
  Level& level = levels_.back();
  if (ascii_iequals(word, "FROM")) {
    // Not the FROM of an argument list (EXTRACT(x FROM y)) nor IS DISTINCT FROM.
    if (level.call.empty() && !prev_is_word("DISTINCT")) level.from_list = true;
  } else if (is_one_of(word, kFromListEnds)) {
    level.from_list = false;
  }
}

void WriteFlagScan::feed_scanned(const Token& token) {
  // A name waiting for this token: "(" makes it a call.
  if (pending_) {
    const Pending name = *pending_;
    pending_.reset();
    if (is_other(token, '(') ? !call_reads(name) : !table_reads(name)) return decide_write();
  }
  if (reads_.attribute_calls) step_alias(token);
  // Names in a WITH list, and names right after AS (aliases, types), are
  // never calls, nor their "(".
  const bool exempt = step_with_list(token) || prev_is_word("AS");
  switch (token.kind) {
    case TokenKind::Word:
      return feed_word(token, exempt);
    case TokenKind::Region:  // a string or a quoted identifier: comments never come here
      return feed_name(token.text, true, exempt);
    case TokenKind::Other:
      return feed_other(token);
    case TokenKind::Param:
      // PostgreSQL reads ":" in a[1:f(x)] as the bounds' separator of an
      // array slice, so a "(" after the name calls it.
      pending_ = Pending{token.text.substr(1), prev_text_, {}, false, false, false};
      pending_->parameter = true;
      return;
    case TokenKind::Cast:
      return;
  }
}

void WriteFlagScan::feed_word(const Token& token, bool exempt) {
  const std::string_view word = token.text;
  // A number, or on MySQL a name that begins with digits ("1f(1)" calls a
  // function named 1f): no list holds it, so a "(" after it calls.
  if (is_digit(word.front())) {
    pending_ = Pending{word, prev_text_, {}, false, false, false};
    return;
  }
  if (reads_.attribute_calls) step_from_list(word);
  if (ascii_iequals(word, "REPLACE")) {
    replace_pending_ = true;
  } else if (is_one_of(word, kWriteWords) ||
             // NEXT VALUE FOR advances a sequence.
             (prev_is_word("NEXT") && ascii_iequals(word, "VALUE")) ||
             (kind_ == Kind::Explain && is_one_of(word, kExplainRuns)) ||
             // Locking clauses: rows stay locked against other sessions.
             (prev_is_word("FOR") && is_one_of(word, kLockAfterFor)) ||
             (prev_is_word("LOCK") && ascii_iequals(word, "IN"))) {
    return decide_write();
  }
  feed_name(word, false, exempt);
}

void WriteFlagScan::feed_name(std::string_view name, bool quoted, bool exempt) {
  if (!prev_is('.')) {
    pending_ = Pending{name, prev_text_, {}, false, quoted, exempt};
    return;
  }
  if (dot_after_value_) {
    // "(x).f" calls f(x) with no "(" of its own.
    if (quoted || reads_.listed(name, {}) != Listed::Value) decide_write();
    return;
  }
  if (reads_.attribute_calls && (quoted || reads_.listed(name, {}) != Listed::Value)) {
    if (attributes_.size() >= kMaxAttributes) {
      attributes_dropped_ = true;
    } else {
      attributes_.push_back(Attribute{dot_qualifier_, name, quoted});
    }
  }
  pending_ = Pending{name, prev_text_, dot_qualifier_, true, quoted, exempt};
}

void WriteFlagScan::feed_other(const Token& token) {
  switch (token.text.front()) {
    case '(':
      if (levels_.size() >= kMaxParenDepth) return decide_write();
      // A "(" where a FROM item begins opens a join or a query, whose items
      // are FROM items too until a query's SELECT.
      levels_.push_back(Level{Cte::None, opening_call_, opening_columns_ ? token.text.data() : nullptr,
                              aliases_.size() - 1, reads_.attribute_calls && at_from_item()});
      opening_call_ = {};
      opening_columns_ = false;
      return;
    case ')': {
      // A ")" that closes nothing leaves the text to the server's reading.
      if (levels_.size() == 1) return decide_write();
      const Level closed = levels_.back();
      levels_.pop_back();
      if (closed.columns_of != nullptr) {
        aliases_[closed.alias].columns = std::string_view(closed.columns_of, token.text.data() + 1 - closed.columns_of);
      }
      if (reads_.attribute_calls && !closed.call.empty()) {
        // Without an alias the value is named after its function.
        alias_call_ = closed.call;
        add_alias(closed.call);
        alias_step_ = AliasStep::AfterCall;
      }
      return;
    }
    case '.':
      // After a value ("(x).f", "a[1].f", "$1.f") a name may be a call; after
      // the alias of a call's value it may be one too; after another name it
      // is qualified.
      dot_after_value_ = reads_.attribute_calls &&
                         (prev_is(')') || prev_is(']') || prev_kind_ == TokenKind::Param ||
                          (prev_kind_ == TokenKind::Word && prev_text_.front() == '$'));
      dot_qualifier_ = prev_kind_ == TokenKind::Word || prev_kind_ == TokenKind::Region ? prev_text_
                                                                                          : std::string_view{};
      return;
    case '=':
      // ":=" assigns a user variable (SELECT @v := 42).
      if (prev_is(':')) decide_write();
      return;
    default:
      return;
  }
}

void WriteFlagScan::feed(const Token& token) {
  if (write_) return;
  // The lexer ran off the end inside a region, or the server may end a
  // region elsewhere: it reads the text some other way.
  if (token.open || token.ambiguous) return decide_write();
  if (replace_pending_) {
    // REPLACE( is the string function; REPLACE followed by anything else
    // (a blank included) may be the statement.
    replace_pending_ = false;
    if (!is_other(token, '(')) return decide_write();
  }
  if (is_other(token, ';')) return end_statement();
  switch (stage_) {
    case Stage::Body:
      return feed_body(token);
    case Stage::Start:
      if (is_space(token)) return;
      if (is_comment(token)) {
        comment_first_ = true;
        return;
      }
      if (is_other(token, '(') && !comment_first_) {
        stage_ = Stage::Paren;
        levels_.push_back(Level{});
        return;
      }
      break;
    case Stage::Paren:
      if (is_space(token)) return;
      break;
  }
  // The statement's first keyword, after at most one "(" and never after a
  // comment.
  if (token.kind != TokenKind::Word || comment_first_) return decide_write();
  start_body(token.text);
}

bool WriteFlagScan::is_write() const {
  // A text without any statement (comments only) is no read either.
  return write_ || replace_pending_ || statements_ == 0 || statement_writes();
}

bool infer_is_write(Backend backend, std::string_view trimmed) {
  WriteFlagScan scan(backend);
  Lexer lexer(trimmed, *backend.traits().lex);
  Token token;
  while (scan.needs_tokens() && lexer.next(token)) scan.feed(token);
  // An executable comment the text ends inside: the server reads on as code.
  return scan.is_write() || lexer.open_executable_comment() != std::string_view::npos;
}

}  // namespace orvane::dialect::raw
