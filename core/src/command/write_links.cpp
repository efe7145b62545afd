// Write links of write plans and the write-link policy.
#include "command/write_links.hpp"

#include <algorithm>
#include <utility>

#include "text.hpp"

namespace orvane::command::write_links {

namespace {

// Names each source once, in the order it first appears, so the first entry is the source of the
// first location; the linear search keeps this quadratic in the number of locations.
std::vector<std::string> distinct_sources(const std::vector<Location>& locations) {
  std::vector<std::string> sources;
  for (const auto& loc : locations) {
    if (std::find(sources.begin(), sources.end(), loc.source) == sources.end()) sources.push_back(loc.source);
  }
  return sources;
}

// Separates with ", ", so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// An absent text and an empty text both become JSON null.
Json text_or_null(const std::optional<std::string>& text) {
  return text && !text->empty() ? Json(*text) : Json(nullptr);
}

// What a host reads of a target: role and priority are not written.
Json written_target(const Location& loc) {
  Json out = Json::object();
  out["source"] = loc.source;
  out["database"] = text_or_null(loc.database);
  out["schema"] = text_or_null(loc.schema);
  return out;
}

// Keeps the first of any locations that slice_contains treats as already present, so earlier
// locations win.
void append_distinct(std::vector<Location>& into, const Location& loc) {
  if (!loc.slice_contains(into)) into.push_back(loc);
}

}  // namespace

Json degraded_notice(std::string_view code, std::string_view layer, std::string message, std::string_view hint) {
  Json out = Json::object();
  out["code"] = code;
  out["hint"] = hint;
  out["layer"] = layer;
  out["message"] = std::move(message);
  return out;
}

void add_degraded(Json& plan, Json::array_t notices) {
  if (!plan.is_object() || notices.empty()) return;
  Json& slot = plan["degraded"];
  // A "degraded" value that is not an array is dropped and replaced, not wrapped.
  if (!slot.is_array()) slot = Json::array();
  for (auto& n : notices) slot.push_back(std::move(n));
}

Result<WriteLinks> resolve_write_links(const schema::Schema& schema, const std::vector<Location>& locations,
                                       WriteLinkPolicy policy) {
  // If deduplication leaves nothing, the schema's own location is the only target.
  std::vector<Location> kept;
  for (const auto& loc : locations) append_distinct(kept, loc);
  if (kept.empty()) kept.push_back(schema.location());
  const auto sources = distinct_sources(kept);
  WriteLinks links;
  links.source = kept.front().source;
  // Several databases or schemas on one source stay together as targets with no notice. For
  // example, {A/db1, A/db2} gives two targets and source A.
  if (sources.size() < 2) {
    links.targets = std::move(kept);
    return links;
  }
  // Only Reject refuses; any other policy falls through to writing the primary alone.
  if (policy == WriteLinkPolicy::Reject) {
    return fail(fmt("ERR_FEDERATION_WRITE_CROSS_SOURCE: {} 的写链路跨连接（sources: {}）；同连接内跨 db/schema 才可同事务，跨连接无跨源事务",
                    {schema.name, joined(sources)}));
  }
  // The primary is the first distinct location, and the dropped locations are reported only
  // through the notice.
  links.targets.push_back(std::move(kept.front()));
  links.degraded.push_back(degraded_notice(
      "writePrimaryOnly", "federation",
      fmt("{} 的写链路跨连接（sources: {}）；按策略 writePrimaryOnly 仅写主链路，从链路未同步",
          {schema.name, joined(sources)}),
      "将同名链路收敛到同一连接，或由上游补偿同步"));
  return links;
}

Result<Json> attach_write_links(Json plan, const schema::registry::Registry& registry,
                                const std::vector<std::string>& models, WriteLinkPolicy policy) {
  if (models.size() == 1) {
    // One model with at most one distinct location has nothing to link,
    // and its links cannot fail: they span one source.
    auto entry = registry.get_entry(models.front());
    if (!entry) return std::move(entry).failure();
    const auto& locations = entry.value()->locations;
    if (std::all_of(locations.begin(), locations.end(), [&](const Location& l) { return l == locations.front(); })) {
      return plan;
    }
  }
  // A failure to look up or resolve any one model fails the whole plan. The plan is then not
  // returned.
  std::vector<Location> all;
  std::vector<WriteLinks> per_model;
  per_model.reserve(models.size());
  for (const auto& name : models) {
    auto entry = registry.get_entry(name);
    if (!entry) return std::move(entry).failure();
    for (const auto& loc : entry.value()->locations) append_distinct(all, loc);
    auto links = resolve_write_links(entry.value()->schema, entry.value()->locations, policy);
    if (!links) return std::move(links).failure();
    per_model.push_back(std::move(links).value());
  }
  // A non-object plan has still had every model resolved, so a Reject refusal can surface even
  // though nothing is attached.
  if (all.size() < 2 || !plan.is_object()) return plan;

  // Locations that differ only in role or priority name one place: the host
  // must write it once, so targets are told apart by their written form.
  Json targets = Json::array();
  Json::array_t notices;
  for (auto& links : per_model) {
    for (const auto& loc : links.targets) {
      Json target = written_target(loc);
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
    }
    for (auto& n : links.degraded) notices.push_back(std::move(n));
  }
  Json out = Json::object();
  // This checks sources across all models. For example, locations A/db1 and A/db2 give atomic true
  // with two targets, while A and B give false.
  out["atomic"] = distinct_sources(all).size() < 2;
  // The notices are copied here and moved into the plan's top-level "degraded" below, so they
  // appear in both places.
  out["degraded"] = Json(notices);
  out["source"] = targets.empty() ? Json("") : targets.front()["source"];
  out["targets"] = std::move(targets);
  plan["writeLinks"] = std::move(out);
  add_degraded(plan, std::move(notices));
  return plan;
}

}  // namespace orvane::command::write_links
