// Values a plan leaves for the host to fill in, and the list of the places
// where the planner put them.
//
// A placeholder is a text such as "{{step.0._id}}" at a place of a command
// (or of a trigger step's `when` and callback arguments). A caller may write
// the same text as data, so a host that replaced every value equal to the
// text would fill the caller's value too: a book titled "{{step.0._id}}"
// would be stored under its parent's identifier. Each plan, step or unit
// that holds placeholders therefore lists them under "placeholders", as
// {"path": [keys and indices from that object], "text": the placeholder},
// and the host fills exactly those places.
//
// While a plan is built, a placeholder travels through the same checks and
// copies as the caller's data (an upsert's condition, the row conditions put
// ahead of it, the halves of its update). It is carried as a marked value:
// its text behind a byte that no UTF-8 text holds, so no value from a caller,
// a host or a definition can equal it. `settle` turns the marked values of a
// finished plan back into their texts and lists where they stand.
#pragma once

#include <string>
#include <string_view>

#include "json.hpp"

namespace orvane::command::placeholders {

// The key of the list on a plan, a step or a federated unit; present only
// when the object holds at least one placeholder.
inline constexpr std::string_view kKey = "placeholders";

// The placeholder `text` as a marked value.
Json mark(std::string_view text);
bool is_marked(const Json& value);

// A marked value that stands where a row's identity goes (a trigger
// insert's `_id`) is marked as one: its entry says so, and the host fills
// it only with a value a row can be found by again, never null or a blank
// text, as an insert refuses them. Any other value stays as it is.
void mark_as_identity(Json& value);

// One entry of the list: {"path", "text"}, and "identity": true for a
// place that holds an identity.
Json entry(Json path, std::string_view text, bool identity = false);

// Every marked value inside `holder` becomes its text again, and the places
// are appended to holder["placeholders"] in document order (keys in their
// order, array elements in theirs). Nothing is added when there is none.
void settle(Json& holder);

// A failure message that may show a marked value, shown as its text.
std::string readable(std::string message);

}  // namespace orvane::command::placeholders
