// Whether hand-written SQL writes: the flag fails closed, so a text reads
// only when every statement in it plainly reads; strings, quoted identifiers
// and comments are skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/lex_rules.hpp"
#include "dialect/raw/lexer.hpp"
#include "dialect/read_rules.hpp"

namespace orvane::dialect::raw {

// Takes the tokens of one text in order; `is_write` holds the verdict once
// the last token has been fed. Fed by the same pass that binds parameters.
class WriteFlagScan {
 public:
  explicit WriteFlagScan(Backend backend);

  bool needs_tokens() const { return !write_; }
  void feed(const Token& token);
  bool is_write() const;

 private:
  // Where the current statement stands.
  enum class Stage : unsigned char { Start, Paren, Body };
  // What the body of a statement is read for, by its first keyword.
  enum class Kind : unsigned char { Scanned, Show, Explain, Pragma };
  enum class Pragma : unsigned char { Name, Argument, Done };
  // Where an EXPLAIN (or DESCRIBE) stands before the statement it explains:
  // among its option words, right after a "(" (an option list or a
  // parenthesised statement), inside an option list, at the table it
  // describes (MySQL); None once the explained statement has begun.
  enum class Explain : unsigned char { None, Prefix, ListStart, List, Table };
  // Where a parenthesis level stands in a WITH list: before a query's name,
  // past it (its column list, AS, its body), or in no list.
  enum class Cte : unsigned char { None, Name, Rest };
  struct Level {
    Cte cte = Cte::None;
    std::string_view call;             // the function whose arguments these are, its value nameable
    const char* columns_of = nullptr;  // where the column list of `aliases_[alias]` opens
    std::size_t alias = 0;
    bool from_list = false;            // in a FROM list: tables, joins and values, each of which a name may follow
  };
  // A name that a following "(" makes a call.
  struct Pending {
    std::string_view name;
    std::string_view before;     // the significant token before it
    std::string_view qualifier;  // the name before its ".", when qualified
    bool qualified;
    bool quoted;  // a quoted identifier (or a string): it may spell any function
    bool exempt;  // a query name, an alias or a type: its "(" opens no call
    bool apart = false;      // a blank or a comment stands between it and what follows
    bool parameter = false;  // a parameter's name: it names no table, only a "(" after it matters
  };
  // A name the statement may give the value of a call, as in "FROM
  // generate_series(1, 3) AS g(x)": on PostgreSQL "g.f" calls f(g) unless f
  // is a column of g.
  struct ValueAlias {
    std::string_view name;     // as written, quotes included
    std::string_view call;     // the function's name
    std::string_view columns;  // its column list, parentheses included; empty for none
  };
  // Where the scan stands after the ")" of such a call: before its alias,
  // after AS, after the alias.
  enum class AliasStep : unsigned char { None, AfterCall, AfterAs, AfterName };
  // A name after another name and "." that is no listed function: a column,
  // or on PostgreSQL a call when the first name is such an alias. The alias
  // may come later in the text, so these wait for the statement's end.
  struct Attribute {
    std::string_view qualifier;  // as written, quotes included
    std::string_view name;
    bool quoted;
  };

  void decide_write() { write_ = true; }
  void start_body(std::string_view keyword);
  void feed_body(const Token& token);
  void feed_show(const Token& token);
  void feed_pragma(const Token& token);
  void feed_explain(const Token& token);
  void feed_scanned(const Token& token);
  void feed_word(const Token& token, bool exempt);
  void feed_name(std::string_view name, bool quoted, bool exempt);
  void feed_other(const Token& token);
  // Steps the WITH-list state of the current level over a token; true when
  // the token is part of the list whose "(" opens a column list or a body.
  bool step_with_list(const Token& token);
  // Follows the alias a call's value may get (PostgreSQL).
  void step_alias(const Token& token);
  // Follows the FROM lists of the current level over a word (PostgreSQL).
  void step_from_list(std::string_view word);
  // Whether the current token begins an item of a FROM list.
  bool at_from_item() const;
  void add_alias(std::string_view name);
  // Whether a name read as a table runs nothing: SQLite runs a pragma when a
  // query reads its table, "(" or not.
  bool table_reads(const Pending& name) const;
  // Whether "(" after the name opens no call of an unlisted function; sets
  // `opening_call_` when it opens the arguments of a function.
  bool call_reads(const Pending& call);
  // Whether an attribute is a column of whatever its qualifier names.
  bool attribute_reads(const Attribute& attribute) const;
  bool prev_is(char c) const;
  bool prev_is_word(std::string_view word) const;
  // Whether the statement, ended here, writes.
  bool statement_writes() const;
  void end_statement();

  const ReadRules& reads_;
  bool write_ = false;
  std::size_t statements_ = 0;  // statements with a read keyword, ended or not
  Stage stage_ = Stage::Start;
  bool comment_first_ = false;    // a comment came before the statement's keyword
  Kind kind_ = Kind::Scanned;
  bool replace_pending_ = false;  // REPLACE seen; a "(" right after makes it the string function
  Pragma pragma_ = Pragma::Done;
  Explain explain_ = Explain::None;
  std::string_view pragma_name_;  // the last name after PRAGMA
  std::vector<Level> levels_;     // one per open parenthesis, the statement's own level first
  std::optional<Pending> pending_;
  std::string_view opening_call_;  // the function whose "(" comes next
  bool opening_columns_ = false;   // the next "(" opens the last alias's column list
  // The statement's last token that is not a blank or a comment.
  TokenKind prev_kind_ = TokenKind::Other;
  std::string_view prev_text_;
  // What stood before the last ".": a value, whose attribute may be a call,
  // or the qualifier of a name.
  bool dot_after_value_ = false;
  std::string_view dot_qualifier_;
  std::vector<Attribute> attributes_;
  // The names the statement gives the values of calls.
  std::vector<ValueAlias> aliases_;
  AliasStep alias_step_ = AliasStep::None;
  std::string_view alias_call_;
  // An alias the scan cannot read (U&"…"), or more aliases than it keeps:
  // every attribute must then be a listed function.
  bool aliases_unknown_ = false;
  bool attributes_dropped_ = false;  // more attributes than it keeps
};

// The write flag of a trimmed statement text, lexed by the backend's rules.
bool infer_is_write(Backend backend, std::string_view trimmed);

}  // namespace orvane::dialect::raw
