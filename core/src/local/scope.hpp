// What one command's evaluation carries through its walks: the compiled
// regular expressions, the nesting depth and the variables in force.
#pragma once

#include "json.hpp"
#include "local/regex.hpp"

namespace orvane::local {

// Shared by every walk of one command: patterns are compiled once and reused
// for every document, and nested walks (a filter's $expr, a pipeline's inner
// stages) count against one depth.
struct Env {
  regex::Cache regexes;
  int depth = 0;  // current nesting of guarded walks
};

// An Env with the variables that expressions and filters read; a lookup binds
// new variables by making a new Scope over the same Env.
struct Scope {
  Env& env;
  const Json& vars;  // an object: variable name -> value
  // Whether a filter's `_id` is a stored document's identity (numbers of one
  // kind only, as a key column holds them) or a value built by an earlier
  // stage, such as a group's key, which equals numbers by value.
  bool id_is_identity = true;
  // The filter key whose condition is being judged, named by a refusal of
  // one of its operators.
  std::string_view field = {};
};

// The variables of a command's top level: none.
const Json& no_vars();

// Runs `walk(scope)` in a fresh evaluation, for the entry points that are
// called on their own rather than as part of a command.
template <class Walk>
auto in_fresh_scope(const Json& vars, Walk&& walk) {
  Env env;
  Scope scope{env, vars};
  return walk(scope);
}

}  // namespace orvane::local
