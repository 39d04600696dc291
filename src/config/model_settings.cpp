// Model settings save: a three-way merge of generic TOML tables, so that a
// change touches only what it changed and keeps every other value of the
// file (unknown keys included). When the change only sets, adds or
// removes plain values of the top level or of [[providers]] entries, it is
// applied to the file's lines so that comments and layout stay; otherwise
// the merged tables are written out afresh.

#include "config/model_settings.h"

#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <tuple>

#include "base/strings.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/internal.h"
#include "config/paths.h"
#include "config/render.h"
#include "config/toml_edit.h"
#include "textenc/textenc.h"

namespace tw::config {

namespace {

// Turns the exceptions of toml++ into a Result, so that callers can pass a failure on. parse_error
// is itself a std::exception, so its handler comes first; the other order would lose the line and
// column.
Result<toml::table> ParseTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Errorf("toml: line %d (column %d): %s", static_cast<long long>(e.source().begin.line),
                  static_cast<long long>(e.source().begin.column), std::string_view(e.description()));
  } catch (const std::exception& e) {
    return Errorf("toml: %s", e.what());
  }
}

// The lists that the merge pairs up by entryIdentity. A list under another key is replaced whole
// when it changes.
bool isListKey(std::string_view key) {
  return key == "providers" || key == "hosts" || key == "projects";
}

// An empty array is not a table array: it counts as a plain value and is written as "key = []",
// since there is no entry to put under a [[key]] header.
bool isTableArray(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a || a->empty()) return false;
  for (const toml::node& e : *a) {
    if (!e.is_table()) return false;
  }
  return true;
}

// Dates and times in their TOML form.
std::string dateTimeText(const toml::node& n) {
  // A node of another kind leaves the stream empty, so callers test for the other types before
  // coming here.
  std::ostringstream out;
  if (auto d = n.as_date()) {
    out << d->get();
  } else if (auto t = n.as_time()) {
    out << t->get();
  } else if (auto dt = n.as_date_time()) {
    out << dt->get();
  }
  return out.str();
}

bool nodesEqual(const toml::node& a, const toml::node& b);

// Equal sizes plus each key of `a` found in `b` is enough, because keys are unique within a table.
// Key order and layout play no part.
bool tablesEqual(const toml::table& a, const toml::table& b) {
  if (a.size() != b.size()) return false;
  for (auto&& [k, v] : a) {
    const toml::node* o = b.get(k.str());
    if (!o || !nodesEqual(v, *o)) return false;
  }
  return true;
}

// Types must match first, so the integer 1 and the float 1.0 differ; this also makes the unchecked
// as_...() calls on `b` valid. Arrays are compared in order, unlike tables.
bool nodesEqual(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const toml::table* ta = a.as_table()) return tablesEqual(*ta, *b.as_table());
  if (const toml::array* aa = a.as_array()) {
    const toml::array& ab = *b.as_array();
    if (aa->size() != ab.size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!nodesEqual(*aa->get(i), *ab.get(i))) return false;
    }
    return true;
  }
  if (auto s = a.value<std::string>()) return *s == *b.value<std::string>();
  if (a.is_integer()) return a.as_integer()->get() == b.as_integer()->get();
  if (a.is_floating_point()) return a.as_floating_point()->get() == b.as_floating_point()->get();
  if (a.is_boolean()) return a.as_boolean()->get() == b.as_boolean()->get();
  return dateTimeText(a) == dateTimeText(b);
}

// The identity of an entry of a list of tables; "" matches nothing.
std::string entryIdentity(const toml::table& entry) {
  // An entry with a host_id is known by host and workspace together, so one host may appear once
  // per workspace. The NUL between them keeps "ab" + "c" apart from "a" + "bc". Entries without a
  // host_id go by name.
  if (auto host = entry["host_id"].value<std::string>()) {
    std::string id = *host;
    id.push_back('\0');
    id += entry["workspace"].value<std::string>().value_or("");
    return id;
  }
  return entry["name"].value<std::string>().value_or("");
}

// ---------------------------------------------------------------------------
// Writer.

std::string valueText(const toml::node& n);

std::string inlineTable(const toml::table& t) {
  std::vector<std::string> parts;
  for (auto&& [k, v] : t) parts.push_back(renderTOMLKey(k.str()) + " = " + valueText(v));
  return parts.empty() ? "{}" : "{ " + Join(parts, ", ") + " }";
}

// Renders a value on one line, calling itself for array elements and inlineTable for tables.
// Tables inside a mixed or nested array can only be written this way, as they get no header of
// their own.
std::string valueText(const toml::node& n) {
  if (auto s = n.as_string()) return renderTOMLString(s->get());
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto f = n.as_floating_point()) return renderTOMLFloat(f->get());
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto a = n.as_array()) {
    std::vector<std::string> parts;
    for (const toml::node& e : *a) parts.push_back(valueText(e));
    return "[" + Join(parts, ", ") + "]";
  }
  if (auto t = n.as_table()) return inlineTable(*t);
  return dateTimeText(n);
}

std::string headerPath(const std::vector<std::string>& path) {
  std::vector<std::string> parts;
  for (const std::string& p : path) parts.push_back(renderTOMLKey(p));
  return Join(parts, ".");
}

// `path` holds the keys down to `t` and is restored before returning. Values are indented two
// spaces per level and a header one level less: [t] starts at column 0, its keys and the header
// [t.sub] at two spaces, the keys of t.sub at four.
void writeTable(std::string& out, const toml::table& t, std::vector<std::string>& path) {
  const std::string indent(path.size() * 2, ' ');
  // Plain values must come before any sub-table: in TOML a key belongs to the header above it, so
  // a value written after [t] would become part of t.
  for (auto&& [k, v] : t) {
    if (v.is_table() || isTableArray(v)) continue;
    out += indent + renderTOMLKey(k.str()) + " = " + valueText(v) + "\n";
  }
  for (auto&& [k, v] : t) {
    if (!v.is_table() && !isTableArray(v)) continue;
    path.emplace_back(k.str());
    const std::string header_indent((path.size() - 1) * 2, ' ');
    if (const toml::table* sub = v.as_table()) {
      if (!out.empty()) out += "\n";
      // The header is written even when the table has no plain values, so an empty table survives
      // a round trip.
      out += header_indent + "[" + headerPath(path) + "]\n";
      writeTable(out, *sub, path);
    } else {
      for (const toml::node& e : *v.as_array()) {
        if (!out.empty()) out += "\n";
        out += header_indent + "[[" + headerPath(path) + "]]\n";
        writeTable(out, *e.as_table(), path);
      }
    }
    path.pop_back();
  }
}

// ---------------------------------------------------------------------------
// Line edits.

bool plainValue(const toml::node& n) {
  return !n.is_table() && !isTableArray(n);
}

// One change to a section. The value is borrowed from the target table, which has to outlive the
// edit list.
struct keyEdit {
  std::string key;
  const toml::node* value = nullptr;  // null: remove the key
};

// The plain keys that differ between two tables; false when a table or a
// list of tables differs.
bool plainDifferences(const toml::table& from, const toml::table& to, std::vector<keyEdit>& edits,
                      bool allowProviders) {
  // Walks `from` for changed and removed keys, then `to` for added ones. `edits` may already hold
  // entries when the result is false, so callers drop it then.
  for (auto&& [k, v] : from) {
    const toml::node* o = to.get(k.str());
    if (o && nodesEqual(v, *o)) continue;
    // The providers list is compared entry by entry in lineEditedModelSettings. When it is missing
    // from `to`, the check below decides instead: removing a list of tables is not a plain edit.
    if (allowProviders && k.str() == "providers" && o) continue;
    if (!plainValue(v) || (o && !plainValue(*o))) return false;
    // `o` is null when the key is gone from `to`, which is just how keyEdit marks a removal.
    edits.push_back({std::string(k.str()), o});
  }
  for (auto&& [k, v] : to) {
    if (from.contains(k.str())) continue;
    if (!plainValue(v)) return false;
    edits.push_back({std::string(k.str()), &v});
  }
  return true;
}

// A half-open range of line indexes, ending before the next header of any kind.
struct lineSection {
  size_t first = 0;  // the first line after the header (0 for the top)
  size_t end = 0;    // one past the last line
};

// Applies the edits of one section; false when a key cannot be found or
// placed plainly.
bool editSection(const std::vector<TOMLLineSpan>& spans, const std::vector<bool>& mask, const lineSection& sec,
                 const std::vector<keyEdit>& edits, std::vector<std::tuple<size_t, size_t, std::string>>& out) {
  // New keys go after the section's last value, else right after its
  // header (the top of the file for the top level).
  size_t insert_at = sec.first > 0 ? spans[sec.first - 1].end : 0;
  std::map<std::string, std::pair<size_t, size_t>> found;  // key -> first, last line
  for (size_t i = sec.first; i < sec.end; ++i) {
    // Lines outside the mask are not structural and must not be read as keys, however much they
    // look like "key = value".
    if (!mask[i]) continue;
    std::optional<std::pair<std::string, std::string>> kv = tomlKeyValue(spans[i].text);
    if (!kv) continue;
    const size_t last = tomlValueEndSpan(spans, i);
    found[kv->first] = {i, last};
    insert_at = spans[std::min(last, spans.size() - 1)].end;
    // Jumps over the remaining lines of a multi-line value, so that its inner lines are not taken
    // for keys.
    i = last;
  }
  for (const keyEdit& e : edits) {
    // In a TOML line an unquoted dot separates nested keys, so a key that contains one is left to
    // the full rewrite.
    if (e.key.find('.') != std::string::npos) return false;
    std::string line;
    if (e.value) line = renderTOMLKey(e.key) + " = " + valueText(*e.value) + "\n";
    auto it = found.find(e.key);
    if (it != found.end()) {
      // Whole lines are replaced, from the start of the key's line to the end of its value. For a
      // removal `line` is empty, so the lines vanish. A removal whose key was not found adds no
      // edit; the read-back in SaveModelSettingsTo then rejects the text.
      out.emplace_back(spans[it->second.first].start, spans[it->second.second].end, std::move(line));
    } else if (e.value) {
      // A last line without its line feed gets one first.
      if (insert_at > 0 && insert_at == spans.back().end && spans.back().text.back() != '\n') line = "\n" + line;
      out.emplace_back(insert_at, insert_at, std::move(line));
    }
  }
  return true;
}

// The file's text with the plain differences between `from` (the file as
// parsed) and `to` written into its lines; nullopt when the difference is
// not plain or the lines do not match the tables.
std::optional<std::string> lineEditedModelSettings(std::string_view text, const toml::table& from,
                                                   const toml::table& to) {
  std::vector<keyEdit> top;
  // The table differences are settled first; the text is scanned only once they are known to be
  // plain.
  if (!plainDifferences(from, to, top, true)) return std::nullopt;
  const toml::node* fp = from.get("providers");
  const toml::node* tp = to.get("providers");
  std::vector<std::vector<keyEdit>> entries;
  if (fp && tp && !nodesEqual(*fp, *tp)) {
    // Adding or removing a provider changes the number of entries, which needs more than
    // single-line edits.
    if (!isTableArray(*fp) || !isTableArray(*tp) || fp->as_array()->size() != tp->as_array()->size()) {
      return std::nullopt;
    }
    for (size_t i = 0; i < fp->as_array()->size(); ++i) {
      const toml::table& a = *fp->as_array()->get(i)->as_table();
      const toml::table& b = *tp->as_array()->get(i)->as_table();
      // Entries are paired by position, so a reordered list must not pass: the edits would land in
      // another provider's lines.
      if (entryIdentity(a) != entryIdentity(b)) return std::nullopt;
      // An unchanged entry still gets its empty edit list, which keeps `entries` in step with the
      // sections found below.
      entries.emplace_back();
      if (!plainDifferences(a, b, entries.back(), false)) return std::nullopt;
    }
  }
  const std::vector<TOMLLineSpan> spans = tomlLineSpans(text);
  if (spans.empty()) return std::nullopt;
  const std::vector<bool> mask = tomlStructuralLineMask(spans);
  lineSection top_sec{0, spans.size()};
  std::vector<lineSection> providers;
  bool in_provider = false;
  // Any header closes the open section, a provider's own sub-table included. In a file with three
  // top-level lines, [[providers]] at index 3, four values and [providers.model_overrides.m1] at
  // index 8, the top is [0, 3) and the provider [4, 8); keys of the override are thus never
  // mistaken for the provider's.
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!mask[i]) continue;
    std::optional<TOMLHeader> h = tomlEditSectionHeader(spans[i].text);
    if (!h) continue;
    if (top_sec.end == spans.size()) top_sec.end = i;
    if (in_provider) providers.back().end = i;
    in_provider = h->is_array && h->name == "providers";
    if (in_provider) providers.push_back({i + 1, spans.size()});
  }
  // The counts differ when the file spells the list in another way, such as an inline array; the
  // sections could then not be matched to entries.
  if (!entries.empty() && providers.size() != entries.size()) return std::nullopt;
  std::vector<std::tuple<size_t, size_t, std::string>> out;
  if (!top.empty() && !editSection(spans, mask, top_sec, top, out)) return std::nullopt;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].empty() && !editSection(spans, mask, providers[i], entries[i], out)) return std::nullopt;
  }
  // Edits are applied from the end of the text backwards, because the offsets refer to the
  // original text: replacing at 40 first leaves the offset 10 valid, but not the other way round.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  std::string edited(text);
  for (const auto& [from_off, to_off, line] : out) edited.replace(from_off, to_off - from_off, line);
  return edited;
}

}  // namespace

std::string writeGenericTOML(const toml::table& table) {
  std::string out;
  std::vector<std::string> path;
  writeTable(out, table, path);
  return out;
}

// The result is built from `after` alone, so an entry found only in `current` is dropped once the
// list has changed. Entries with an empty identity are not indexed and are taken from `after` as
// they are. If an identity occurs twice in `current`, the last one is used.
toml::array mergeModelProviderEntries(const toml::array& current, const toml::array& before, const toml::array& after) {
  std::map<std::string, const toml::table*> cur_index, before_index;
  for (const toml::node& e : current) {
    if (const toml::table* t = e.as_table()) {
      if (std::string id = entryIdentity(*t); !id.empty()) cur_index[id] = t;
    }
  }
  for (const toml::node& e : before) {
    if (const toml::table* t = e.as_table()) {
      if (std::string id = entryIdentity(*t); !id.empty()) before_index[id] = t;
    }
  }
  toml::array out;
  for (const toml::node& e : after) {
    const toml::table* t = e.as_table();
    if (!t) {
      out.push_back(e);
      continue;
    }
    const std::string id = entryIdentity(*t);
    auto cur = id.empty() ? cur_index.end() : cur_index.find(id);
    if (cur == cur_index.end()) {
      out.push_back(*t);
      continue;
    }
    toml::table merged = *cur->second;
    auto bef = before_index.find(id);
    // Without a baseline entry an empty table stands in: each key of the new entry then overwrites
    // the file's value, while keys known only to the file remain.
    mergeModelSettingsDelta(merged, bef != before_index.end() ? *bef->second : toml::table{}, *t);
    out.push_back(std::move(merged));
  }
  return out;
}

// Only a difference between `before` and `after` changes `current`. With 77 in both and 99 in the
// file, 99 stays; with 77 before and 50 after, 50 wins over the file's 99. Tables recurse and the
// known lists go through mergeModelProviderEntries, which calls back here for each matched entry.
void mergeModelSettingsDelta(toml::table& current, const toml::table& before, const toml::table& after) {
  for (auto&& [key, bval] : before) {
    const std::string k(key.str());
    const toml::node* aval = after.get(k);
    if (!aval) {
      // A key dropped by the change goes away even if the file holds a different value by now.
      current.erase(k);
      continue;
    }
    // This test comes before the list merge on purpose: an unchanged list is skipped, so providers
    // added to the file meanwhile survive.
    if (nodesEqual(bval, *aval)) continue;
    if (bval.is_table() && aval->is_table()) {
      toml::table sub;
      // When the file has no table under this key, the merge starts from an empty one and the
      // result holds only the changed keys.
      if (const toml::table* cur = current[k].as_table()) sub = *cur;
      mergeModelSettingsDelta(sub, *bval.as_table(), *aval->as_table());
      current.insert_or_assign(k, std::move(sub));
      continue;
    }
    if (isListKey(k) && isTableArray(bval) && isTableArray(*aval)) {
      toml::array cur_list;
      if (const toml::array* cur = current[k].as_array()) cur_list = *cur;
      current.insert_or_assign(k, mergeModelProviderEntries(cur_list, *bval.as_array(), *aval->as_array()));
      continue;
    }
    current.insert_or_assign(k, *aval);
  }
  // A key new in `after` is assigned whole, tables included, and replaces what the file may have
  // under it.
  for (auto&& [key, aval] : after) {
    if (!before.contains(key.str())) current.insert_or_assign(key.str(), aval);
  }
}

// Take this before changing the config. SaveModelSettingsTo renders the same scope again, and the
// difference between the two texts is the change it applies.
std::string Config::ModelSettingsBaseline() const {
  return RenderTOMLForScope(this, "user");
}

// Merges the change since `baseline` into the file as it is now, rather than writing out the
// loaded state. Every failure up to the final write returns early and leaves the file as it was,
// one that does not parse included.
Error Config::SaveModelSettingsTo(std::string_view path, std::string_view baseline) {
  if (edit_load_err) return edit_load_err;
  const bool user = isUserConfigPath(path);
  if (user) {
    if (Error lock_err = currentUserConfigEditLockError()) return lock_err;
  }
  // Reading and writing both use this one resolved path.
  TW_ASSIGN_OR_RETURN(std::string resolved, resolveConfigAccessPath(path, user));
  Result<std::string> text = textenc::ReadFileUTF8(resolved);
  if (!text.ok()) {
    // Only a missing file falls back to a full save; with any other read error a full save could
    // overwrite content that was never seen.
    if (Is(text.error(), kErrNotExist)) return SaveTo(path);
    return text.error();
  }
  TW_ASSIGN_OR_RETURN(toml::table current, ParseTOML(*text));
  // The merge changes `current` in place, while the line editor needs the tables that match the
  // text.
  const toml::table on_disk = current;
  TW_ASSIGN_OR_RETURN(toml::table before, ParseTOML(baseline));
  // Both sides of the comparison come from the same renderer, so its defaults and formatting
  // cancel out.
  TW_ASSIGN_OR_RETURN(toml::table after, ParseTOML(RenderTOMLForScope(this, "user")));
  mergeModelSettingsDelta(current, before, after);
  std::string out = writeGenericTOML(current);
  // The line edit is used only when it reads back as exactly the merge.
  if (std::optional<std::string> edited = lineEditedModelSettings(*text, on_disk, current)) {
    // The edited text has to parse and equal the merge in every value. If it does not, the text
    // from writeGenericTOML is kept, which loses comments but not values.
    if (Result<toml::table> check = ParseTOML(*edited); check.ok() && tablesEqual(*check, current)) {
      out = std::move(*edited);
    }
  }
  return writeModelConfigResolved(resolved, out, user ? 0600 : 0644);
}

}  // namespace tw::config
