// Canonical words of a name and the three naming styles built on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::naming::canonical {

// Lower-case ASCII words of a name, whatever style it was written in.
std::vector<std::string> canonical(std::string_view text);
// First character upper-cased when it is an ASCII small letter.
std::string cap(std::string_view text);
std::string to_snake(const std::vector<std::string>& words);
std::string to_camel(const std::vector<std::string>& words);
std::string to_pascal(const std::vector<std::string>& words);

// The column or table name a logical name is stored under: its canonical
// words in snake case; "_id" and internal names that begin with "__" stay as
// they are. Names that differ only in case, separators or characters beyond
// ASCII ("email", "EMAIL", "Email_", "e-mail" apart) share one physical name.
std::string physical_name(std::string_view name);
// Whether physical_name(name), its ASCII letters made small, is `lowered`;
// builds neither.
bool lower_physical_is(std::string_view name, std::string_view lowered);

// The column every SQL table carries beside its fields: ",a,b," of the fields
// a row holds, which tells a stored null from a missing field.
inline constexpr std::string_view kPresenceColumn = "__present";
// Whether the name is stored in the presence column's place: its physical
// name is that column's in some letter case ("__PRESENT"), which the engines
// that compare column names without case take for it. Such a name is never a
// field.
inline bool names_presence_column(std::string_view name) { return lower_physical_is(name, kPresenceColumn); }

// Keys the planner and the SQL translation give their own values beside a
// model's fields: a relation predicate's lookup ("__rp0__posts", …) in the
// document, its nested lookups ("__rn0__author", …) in the related ones, and
// a paged relation's row number ("__rn") beside the related table's columns.
// A field or relation whose name begins so, in any letter case (SQLite and
// MariaDB compare column names without case), would be read as theirs or
// they as it.
inline constexpr std::string_view kPredicateLookupPrefix = "__rp";
inline constexpr std::string_view kRowNumberPrefix = "__rn";
bool names_planner_key(std::string_view name);

}  // namespace orvane::naming::canonical
