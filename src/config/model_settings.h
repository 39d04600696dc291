#pragma once

// The three-way merge of model settings saves over generic TOML tables.

#include <string>

namespace toml {
inline namespace v3 {
class table;
class array;
}  // namespace v3
}  // namespace toml

namespace tw::config {

// Applies the change from `before` to `after` onto `current`.
void mergeModelSettingsDelta(toml::table& current, const toml::table& before, const toml::table& after);
// The entries of `after` in its order, each merged into the current entry
// of the same identity when there is one.
toml::array mergeModelProviderEntries(const toml::array& current, const toml::array& before, const toml::array& after);
// A generic table as TOML: plain keys before sub-tables, keys ascending.
std::string writeGenericTOML(const toml::table& table);

}  // namespace tw::config
