// The registries a planning test reads: the models of a data file under the
// standard profile, the same under text2query, and the same with an RBAC
// policy; or a registry of models written in the test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "json.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::test {

// A registry holding the models given as JSON texts, in order.
template <std::size_t N>
schema::registry::Registry registry_of(const char* const (&models)[N]) {
  schema::registry::Registry r;
  for (const char* def : models) {
    auto st = r.register_(Json::parse(def));
    EXPECT_TRUE(st.ok()) << st.error();
  }
  return r;
}

struct ModelRegistries {
  schema::registry::Registry standard;
  schema::registry::Registry text2query;
  schema::registry::Registry rbac;

  ModelRegistries(const std::string& models_file, const char* rbac_policy)
      : standard(load(models_file)), text2query(with_profile(standard)), rbac(with_rbac(standard, rbac_policy)) {}

  // "text2query", "rbac", or anything else for the standard registry.
  const schema::registry::Registry& get(const std::string& kind) const {
    if (kind == "text2query") return text2query;
    if (kind == "rbac") return rbac;
    return standard;
  }

 private:
  static schema::registry::Registry load(const std::string& file) {
    schema::registry::Registry r;
    std::ifstream in(std::string(ORVANE_TEST_DATA) + "/" + file);
    for (const auto& m : Json::parse(in)) {
      auto s = r.register_(m);
      EXPECT_TRUE(s.ok()) << s.error();
    }
    return r;
  }
  static schema::registry::Registry with_profile(const schema::registry::Registry& base) {
    schema::registry::PolicyOverrides o;
    o.profile = schema::registry::Profile::Text2Query;
    return base.with_policy(o).value();
  }
  static schema::registry::Registry with_rbac(const schema::registry::Registry& base, const char* policy_text) {
    schema::registry::Registry view = base.with_policy(schema::registry::PolicyOverrides{}).value();
    const Json policy = Json::parse(policy_text);
    auto s = view.set_rbac(&policy);
    EXPECT_TRUE(s.ok()) << s.error();
    return view;
  }
};

}  // namespace orvane::test
