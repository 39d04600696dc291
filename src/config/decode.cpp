// Decoding TOML configuration files into Config. toml++ only parses; the
// binder below fills the records itself, so that a value of the wrong type
// is an error, unknown keys are ignored, and decoding onto a record sets
// what the document defines and leaves everything else as it was (tables of
// strings add to the entries already there; lists and arrays of tables are
// replaced).

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <limits>
#include <sstream>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/strings.h"
#include "config/internal.h"
#include "config/paths.h"
#include "textenc/textenc.h"

namespace tw::config {
namespace {

using namespace std::string_view_literals;

// These names fill the "TOML value has type" part of Mismatch's message. A node type not listed
// falls to "none".
const char* TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "none";
  }
}

// Fills records from a parsed document. The first type error is kept and
// every later call does nothing.
class Binder {
 public:
  // Empty while binding succeeds. No method clears it, so a Binder serves one decode and its owner
  // tests err once all the Bind calls are done.
  Error err;

  // Keyed reads go through here. Once err is set each key looks absent, which lets the Bind
  // functions run on without testing for failure after every call. Null therefore means a missing
  // key or an earlier error.
  const toml::node* Find(const toml::table& t, std::string_view key) { return err ? nullptr : t.get(key); }

  // Builds the dotted path from the open tables plus the key. In [network.proxy] with port = "80",
  // path_ holds network and proxy, so the error names network.proxy.port, found string, wanted
  // integer. The first error wins because a later call returns at once.
  void Mismatch(const toml::node& n, std::string_view key, std::string_view want) {
    if (err) return;
    std::string path = Join(path_, ".");
    if (!path.empty()) path += ".";
    path += key;
    err = Errorf("toml: line %d (last key %q): incompatible types: TOML value has type %s; destination has type %s",
                 static_cast<long long>(n.source().begin.line), path, TypeName(n), want);
  }

  void Str(const toml::table& t, std::string_view key, std::string& out) {
    if (const toml::node* n = Find(t, key)) ReadStr(*n, key, out);
  }
  // Separate from Str so that list elements and map entries, which are already nodes, get the same
  // check. Nothing is converted: 3 or true is a mismatch, and out then keeps its old value.
  void ReadStr(const toml::node& n, std::string_view key, std::string& out) {
    if (const auto* v = n.as_string()) {
      out = v->get();
    } else {
      Mismatch(n, key, "string");
    }
  }
  void Int(const toml::table& t, std::string_view key, int64_t& out) {
    if (const toml::node* n = Find(t, key)) ReadInt(*n, key, out);
  }
  // Accepts TOML integers alone. A float is refused even when it is whole, so 5 decodes and 5.0 is
  // a mismatch; Float allows the opposite direction.
  void ReadInt(const toml::node& n, std::string_view key, int64_t& out) {
    if (const auto* v = n.as_integer()) {
      out = v->get();
    } else {
      Mismatch(n, key, "integer");
    }
  }
  void OptInt(const toml::table& t, std::string_view key, std::optional<int64_t>& out) {
    if (const toml::node* n = Find(t, key)) {
      int64_t v = 0;
      ReadInt(*n, key, v);
      // After a mismatch v is still 0. Storing it without the test would turn a bad value into an
      // explicit 0.
      if (!err) out = v;
    }
  }
  void Float(const toml::table& t, std::string_view key, double& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    if (const auto* f = n->as_floating_point()) {
      out = f->get();
    } else if (const auto* i = n->as_integer()) {
      // A whole number is accepted for a float field, so temperature = 1 decodes as 1.0.
      // Magnitudes above 2^53 may be rounded by the cast.
      out = static_cast<double>(i->get());
    } else {
      Mismatch(*n, key, "float");
    }
  }
  void Bool(const toml::table& t, std::string_view key, bool& out) {
    if (const toml::node* n = Find(t, key)) {
      if (const auto* v = n->as_boolean()) {
        out = v->get();
      } else {
        Mismatch(*n, key, "boolean");
      }
    }
  }
  // Writes out only for a real boolean, so an explicit false stays distinct from a key that was
  // never given.
  void OptBool(const toml::table& t, std::string_view key, std::optional<bool>& out) {
    if (const toml::node* n = Find(t, key)) {
      bool v = false;
      if (const auto* b = n->as_boolean()) {
        v = b->get();
        out = v;
      } else {
        Mismatch(*n, key, "boolean");
      }
    }
  }
  void StrList(const toml::table& t, std::string_view key, std::vector<std::string>& out) {
    if (const toml::node* n = Find(t, key)) ReadStrList(*n, key, out);
  }
  // An empty array gives an optional that holds an empty list, while a missing key leaves out
  // alone. That is how provider_access = [] differs from no provider_access at all.
  void OptStrList(const toml::table& t, std::string_view key, std::optional<std::vector<std::string>>& out) {
    if (const toml::node* n = Find(t, key)) {
      std::vector<std::string> v;
      ReadStrList(*n, key, v);
      if (!err) out = std::move(v);
    }
  }
  // Collects into a local list and moves it over out only when each element has passed, so ["a",
  // 3] leaves the old list whole. An element's error carries the list's key and the element's own
  // line. An empty array clears out.
  void ReadStrList(const toml::node& n, std::string_view key, std::vector<std::string>& out) {
    const toml::array* arr = n.as_array();
    if (arr == nullptr) return Mismatch(n, key, "array of strings");
    std::vector<std::string> v;
    for (const toml::node& el : *arr) {
      std::string s;
      ReadStr(el, key, s);
      if (err) return;
      v.push_back(std::move(s));
    }
    out = std::move(v);
  }
  void StrMap(const toml::table& t, std::string_view key, std::map<std::string, std::string>& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    const toml::table* tbl = n->as_table();
    if (tbl == nullptr) return Mismatch(*n, key, "table of strings");
    // Entries are written one by one. With A=x and B=y in out, a table holding B="z" and C="w"
    // gives A=x, B=z, C=w. If an entry has the wrong type, those stored before it remain.
    for (const auto& [k, v] : *tbl) {
      std::string s;
      ReadStr(v, k.str(), s);
      if (err) return;
      out[std::string(k.str())] = std::move(s);
    }
  }
  void IntMap(const toml::table& t, std::string_view key, std::map<std::string, int64_t>& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    const toml::table* tbl = n->as_table();
    if (tbl == nullptr) return Mismatch(*n, key, "table of integers");
    // Merges as StrMap does. The value is read into a local first, because out[...] creates the
    // entry and must not run for a value that failed.
    for (const auto& [k, v] : *tbl) {
      int64_t i = 0;
      ReadInt(v, k.str(), i);
      if (err) return;
      out[std::string(k.str())] = i;
    }
  }
  // Calls fill(sub) for the sub-table `key`, with the key on the path.
  template <class F>
  void Table(const toml::table& t, std::string_view key, F&& fill) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    const toml::table* sub = n->as_table();
    if (sub == nullptr) return Mismatch(*n, key, "table");
    // Pushed only after the type check, as Mismatch adds key itself for an error on this table.
    // The push and the pop must stay paired around fill, since nested reads build their error path
    // from path_. fill runs before this returns, so lambdas may capture locals by reference.
    path_.emplace_back(key);
    fill(*sub);
    path_.pop_back();
  }
  // Calls fill(sub, name) for every table of the table `key`.
  template <class F>
  void TableOfTables(const toml::table& t, std::string_view key, F&& fill) {
    // Going through Table puts key on the path before the entry names, so a bad command under
    // lsp.servers.go is reported as lsp.servers.go.command. The returns below leave only the
    // lambda, and Table still pops its own name.
    Table(t, key, [&](const toml::table& sub) {
      for (const auto& [k, v] : sub) {
        if (err) return;
        const toml::table* el = v.as_table();
        if (el == nullptr) return Mismatch(v, k.str(), "table");
        path_.emplace_back(k.str());
        fill(*el, std::string(k.str()));
        path_.pop_back();
      }
    });
  }
  // Calls fill(sub) for every table of the array of tables `key`.
  template <class F>
  void ArrayOfTables(const toml::table& t, std::string_view key, F&& fill) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    const toml::array* arr = n->as_array();
    if (arr == nullptr) return Mismatch(*n, key, "array of tables");
    // Elements get no index on the path. A bad name in the second provider is reported as
    // providers.name, and the line number tells which element it was.
    path_.emplace_back(key);
    for (const toml::node& el : *arr) {
      // Leaves by break and not by return, so that the pop after the loop still runs.
      if (err) break;
      const toml::table* sub = el.as_table();
      if (sub == nullptr) {
        // Popped before Mismatch, which appends key again; otherwise the path would read
        // providers.providers.
        path_.pop_back();
        return Mismatch(el, key, "table");
      }
      fill(*sub);
    }
    path_.pop_back();
  }

 private:
  // Names of the tables now being filled, outermost first, and empty at the top level of the
  // document. A method that pushes a name pops it before it returns.
  std::vector<std::string> path_;
};

std::string FloatText(double d) {
  return fmt::format("{}", d);
}

// JSON text of any TOML value (dates and times as strings).
std::string NodeJSON(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return json::Quote(n.as_string()->get());
    case toml::node_type::integer:
      return std::to_string(n.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = n.as_floating_point()->get();
      // TOML allows nan, inf and -inf, but JSON has no number for them. The test d != d holds for
      // nan alone.
      if (d != d || d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity()) {
        return "null";
      }
      return FloatText(d);
    }
    case toml::node_type::boolean:
      return n.as_boolean()->get() ? "true" : "false";
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      // Recurses into each element, so [1, "a", [true]] keeps its nesting. An empty array gives
      // [].
      for (const toml::node& el : *n.as_array()) {
        if (!first) out += ",";
        first = false;
        out += NodeJSON(el);
      }
      return out + "]";
    }
    case toml::node_type::table: {
      std::string out = "{";
      bool first = true;
      // toml++ keeps table entries sorted by key, so members come out in key order and not in
      // document order: {b = 1, a = 2} gives {"a":2,"b":1}.
      for (const auto& [k, v] : *n.as_table()) {
        if (!first) out += ",";
        first = false;
        out += json::Quote(k.str()) + ":" + NodeJSON(v);
      }
      return out + "}";
    }
    default: {
      // Dates, times and datetimes end up here. toml++ streams them in TOML notation, so the date
      // 1979-05-27 becomes the JSON string "1979-05-27".
      std::ostringstream text;
      if (const auto* d = n.as_date()) {
        text << d->get();
      } else if (const auto* t = n.as_time()) {
        text << t->get();
      } else if (const auto* dt = n.as_date_time()) {
        text << dt->get();
      }
      return json::Quote(text.str());
    }
  }
}

// Sets only the keys present. BindProvider passes a new Pricing, so a table with just input leaves
// the other fields as the struct initialises them.
void BindPricing(Binder& b, const toml::table& t, provider::Pricing& p) {
  b.Float(t, "cache_hit", p.cache_hit);
  b.Float(t, "input", p.input);
  b.Float(t, "output", p.output);
  b.Str(t, "currency", p.currency);
}

// The optional fields (supported_efforts, vision, web_search) record whether the key was given.
// The strings and integers have no such mark: an absent key leaves the field as it was.
void BindOverride(Binder& b, const toml::table& t, ProviderModelOverride& o) {
  b.Str(t, "display_name", o.display_name);
  b.Str(t, "reasoning_protocol", o.reasoning_protocol);
  b.OptStrList(t, "supported_efforts", o.supported_efforts);
  b.Str(t, "default_effort", o.default_effort);
  b.OptBool(t, "vision", o.vision);
  b.OptBool(t, "web_search", o.web_search);
  b.Int(t, "context_window", o.context_window);
  b.Int(t, "max_output_tokens", o.max_output_tokens);
}

// ProviderEntry also has model and price fields, but they are not read from the document. As
// provider keys those two names are refused by CheckRetired.
void BindProvider(Binder& b, const toml::table& t, ProviderEntry& p) {
  b.Str(t, "display_name", p.display_name);
  b.Str(t, "name", p.name);
  b.Str(t, "kind", p.kind);
  b.Str(t, "base_url", p.base_url);
  b.Str(t, "request_url", p.request_url);
  b.StrList(t, "models", p.models);
  b.Str(t, "models_url", p.models_url);
  b.Str(t, "default", p.default_model);
  b.Str(t, "api_key_env", p.api_key_env);
  b.Str(t, "preset_id", p.preset_id);
  b.Int(t, "preset_version", p.preset_version);
  b.StrMap(t, "headers", p.headers);
  b.Table(t, "extra_body", [&](const toml::table& sub) {
    // Each top-level key keeps its value as JSON text: extra_body = {a = {b = 1}} stores {"b":1}
    // under a. Values of any TOML type are taken, so no type error can arise below extra_body.
    for (const auto& [k, v] : sub) p.extra_body[std::string(k.str())] = json::RawMessage(NodeJSON(v));
  });
  b.Bool(t, "auth_header", p.auth_header);
  b.Str(t, "responses_mode", p.responses_mode);
  b.Str(t, "balance_url", p.balance_url);
  b.Int(t, "context_window", p.context_window);
  b.Int(t, "max_output_tokens", p.max_output_tokens);
  b.TableOfTables(t, "prices", [&](const toml::table& sub, const std::string& model) {
    // A new record per model, so a price already held for that model is replaced whole and not
    // merged field by field. Overrides below work the same way.
    provider::Pricing price;
    BindPricing(b, sub, price);
    p.prices[model] = price;
  });
  b.Str(t, "billing_currency", p.billing_currency);
  b.Str(t, "billing_mode", p.billing_mode);
  b.Str(t, "thinking", p.thinking);
  b.Str(t, "effort", p.effort);
  b.Str(t, "vision_detail", p.vision_detail);
  b.OptBool(t, "web_search", p.web_search);
  b.Str(t, "reasoning_protocol", p.reasoning_protocol);
  b.StrList(t, "supported_efforts", p.supported_efforts);
  b.Str(t, "default_effort", p.default_effort);
  b.TableOfTables(t, "model_overrides", [&](const toml::table& sub, const std::string& model) {
    ProviderModelOverride o;
    BindOverride(b, sub, o);
    p.model_overrides[model] = std::move(o);
  });
  b.Bool(t, "no_proxy", p.no_proxy);
}

// env, headers and tool_timeout_seconds merge into the maps of p. BindConfig passes a new entry
// each time, so they end up holding the document's own values.
void BindPlugin(Binder& b, const toml::table& t, PluginEntry& p) {
  b.Str(t, "name", p.name);
  b.Str(t, "type", p.type);
  b.Str(t, "command", p.command);
  b.StrList(t, "args", p.args);
  b.StrMap(t, "env", p.env);
  b.Str(t, "url", p.url);
  b.StrMap(t, "headers", p.headers);
  b.Int(t, "startup_timeout_seconds", p.startup_timeout_seconds);
  b.Int(t, "call_timeout_seconds", p.call_timeout_seconds);
  b.IntMap(t, "tool_timeout_seconds", p.tool_timeout_seconds);
  b.Str(t, "concurrency", p.concurrency);
  b.OptBool(t, "auto_start", p.auto_start);
}

void BindProviders(Binder& b, const toml::table& doc, std::vector<ProviderEntry>& out) {
  // Tells an absent key from an empty list. Without this test a document with no providers would
  // reach the assignment below with an empty list and wipe out; providers = [] does clear it.
  if (b.Find(doc, "providers") == nullptr) return;
  std::vector<ProviderEntry> list;
  b.ArrayOfTables(doc, "providers", [&](const toml::table& t) {
    ProviderEntry p;
    BindProvider(b, t, p);
    list.push_back(std::move(p));
  });
  // After an error the list may be cut short, so the old providers are kept in place of a partial
  // set.
  if (!b.err) out = std::move(list);
}

void BindConfig(Binder& b, const toml::table& doc, Config& c) {
  b.Int(doc, "config_version", c.config_version);
  b.Str(doc, "default_model", c.default_model);
  b.Str(doc, "language", c.language);
  b.Table(doc, "ui", [&](const toml::table& t) {
    b.Str(t, "theme", c.ui.theme);
    b.Str(t, "theme_style", c.ui.theme_style);
    b.Bool(t, "show_reasoning", c.ui.show_reasoning);
    b.Bool(t, "show_turn_usage", c.ui.show_turn_usage);
    b.Str(t, "cursor_shape", c.ui.cursor_shape);
  });
  // Nothing is read from this table, but its type is still checked: cli = 3 is an error, while any
  // content inside [cli] is accepted.
  b.Table(doc, "cli", [](const toml::table&) {});
  b.Table(doc, "desktop", [&](const toml::table& t) {
    DesktopConfig& d = c.desktop;
    b.Str(t, "language", d.language);
    b.Str(t, "layout_style", d.layout_style);
    b.Str(t, "theme", d.theme);
    b.Str(t, "theme_style", d.theme_style);
    b.Str(t, "terminal_theme", d.terminal_theme);
    b.Str(t, "external_opener", d.external_opener);
    b.Str(t, "close_behavior", d.close_behavior);
    b.Str(t, "status_bar_style", d.status_bar_style);
    b.StrList(t, "status_bar_items", d.status_bar_items);
    b.Str(t, "default_tool_approval_mode", d.default_tool_approval_mode);
    b.OptBool(t, "check_updates", d.check_updates);
    b.OptBool(t, "telemetry", d.telemetry);
    b.OptBool(t, "metrics", d.metrics);
    b.OptStrList(t, "provider_access", d.provider_access);
    b.Str(t, "session_experience", d.session_experience);
    b.Str(t, "conversation_width", d.conversation_width);
  });
  b.Table(doc, "billing", [&](const toml::table& t) { b.Str(t, "display_currency", c.billing.display_currency); });
  b.Table(doc, "telemetry", [&](const toml::table& t) { b.Str(t, "cli_metrics", c.telemetry.cli_metrics); });
  b.Table(doc, "notifications", [&](const toml::table& t) {
    b.Bool(t, "enabled", c.notifications.enabled);
    b.Bool(t, "turn_done", c.notifications.turn_done);
    b.Bool(t, "approval_request", c.notifications.approval_request);
    b.Bool(t, "ask_request", c.notifications.ask_request);
  });
  b.Table(doc, "agent", [&](const toml::table& t) {
    AgentConfig& a = c.agent;
    b.Str(t, "system_prompt", a.system_prompt);
    b.Str(t, "system_prompt_file", a.system_prompt_file);
    b.Float(t, "temperature", a.temperature);
    b.Str(t, "planner_model", a.planner_model);
    b.Str(t, "web_search_model", a.web_search_model);
    b.Str(t, "vision_model", a.vision_model);
    b.Str(t, "guardian_model", a.guardian_model);
    b.Float(t, "guardian_temperature", a.guardian_temperature);
    b.Str(t, "subagent_model", a.subagent_model);
    // This map and subagent_efforts merge by name, so a document can add or change an entry but
    // cannot remove one by leaving it out.
    b.StrMap(t, "subagent_models", a.subagent_models);
    b.Str(t, "subagent_effort", a.subagent_effort);
    b.StrMap(t, "subagent_efforts", a.subagent_efforts);
    b.Int(t, "max_subagent_depth", a.max_subagent_depth);
    b.Float(t, "task_cost_budget", a.task_cost_budget);
    b.Float(t, "task_time_budget_minutes", a.task_time_budget_minutes);
    b.Int(t, "goal_token_budget", a.goal_token_budget);
    b.Int(t, "max_goal_rounds", a.max_goal_rounds);
    b.Int(t, "max_subagent_concurrency", a.max_subagent_concurrency);
    b.Int(t, "max_parallel_writers", a.max_parallel_writers);
    b.Str(t, "output_style", a.output_style);
    b.Str(t, "reasoning_language", a.reasoning_language);
    b.Float(t, "compact_ratio", a.compact_ratio);
  });
  BindProviders(b, doc, c.providers);
  b.Table(doc, "tools", [&](const toml::table& t) {
    ToolsConfig& x = c.tools;
    b.StrList(t, "enabled", x.enabled);
    // These are optional so that an explicit 0 is distinct from no setting. Only the type is
    // checked here, not the range.
    b.OptInt(t, "bash_timeout_seconds", x.bash_timeout_seconds);
    b.OptInt(t, "mcp_startup_timeout_seconds", x.mcp_startup_timeout_seconds);
    b.OptInt(t, "mcp_call_timeout_seconds", x.mcp_call_timeout_seconds);
    b.OptInt(t, "max_server_message_bytes", x.max_server_message_bytes);
    b.Table(t, "background_jobs", [&](const toml::table& s) {
      b.OptInt(s, "stalled_warning_seconds", x.background_jobs.stalled_warning_seconds);
    });
    b.Table(t, "search", [&](const toml::table& s) {
      b.Str(s, "engine", x.search.engine);
      b.Str(s, "rg_path", x.search.rg_path);
    });
    b.Table(t, "shell", [&](const toml::table& s) {
      b.Str(s, "prefer", x.shell.prefer);
      b.Str(s, "path", x.shell.path);
    });
  });
  b.Table(doc, "checkpoints", [&](const toml::table& t) {
    b.Int(t, "retain_turns", c.checkpoints.retain_turns);
    b.Int(t, "blob_quota_bytes", c.checkpoints.blob_quota_bytes);
  });
  b.Table(doc, "permissions", [&](const toml::table& t) {
    b.Str(t, "mode", c.permissions.mode);
    b.StrList(t, "allow", c.permissions.allow);
    b.StrList(t, "ask", c.permissions.ask);
    b.StrList(t, "deny", c.permissions.deny);
  });
  b.Table(doc, "sandbox", [&](const toml::table& t) {
    b.Str(t, "workspace_root", c.sandbox.workspace_root);
    b.StrList(t, "allow_write", c.sandbox.allow_write);
    b.StrList(t, "forbid_read", c.sandbox.forbid_read);
    b.Str(t, "bash", c.sandbox.bash);
    b.Bool(t, "network", c.sandbox.network);
    b.Bool(t, "host_loopback", c.sandbox.host_loopback);
  });
  b.Table(doc, "network", [&](const toml::table& t) {
    b.Str(t, "proxy_mode", c.network.proxy_mode);
    b.Str(t, "proxy_url", c.network.proxy_url);
    // A string here, unlike the boolean of the same name in a provider.
    b.Str(t, "no_proxy", c.network.no_proxy);
    b.Table(t, "proxy", [&](const toml::table& s) {
      b.Str(s, "type", c.network.proxy.type);
      b.Str(s, "server", c.network.proxy.server);
      b.Int(s, "port", c.network.proxy.port);
      b.Str(s, "username", c.network.proxy.username);
      b.Str(s, "password", c.network.proxy.password);
    });
  });
  b.Table(doc, "environment", [&](const toml::table& t) {
    b.OptBool(t, "enabled", c.environment.enabled);
    b.Bool(t, "offline", c.environment.offline);
    b.StrMap(t, "tools", c.environment.tools);
  });
  // The same rule as in BindProviders: a document without plugins keeps c.plugins, and plugins =
  // [] empties it.
  if (b.Find(doc, "plugins") != nullptr) {
    std::vector<PluginEntry> list;
    b.ArrayOfTables(doc, "plugins", [&](const toml::table& t) {
      PluginEntry p;
      BindPlugin(b, t, p);
      list.push_back(std::move(p));
    });
    if (!b.err) c.plugins = std::move(list);
  }
  b.Table(doc, "skills", [&](const toml::table& t) {
    b.StrList(t, "paths", c.skills.paths);
    b.StrList(t, "excluded_paths", c.skills.excluded_paths);
    b.StrList(t, "disabled_skills", c.skills.disabled_skills);
    b.Bool(t, "disable_implicit_invocation", c.skills.disable_implicit_invocation);
    b.Int(t, "max_depth", c.skills.max_depth);
  });
  b.Table(doc, "statusline", [&](const toml::table& t) { b.Str(t, "command", c.statusline.command); });
  b.Table(doc, "lsp", [&](const toml::table& t) {
    b.Bool(t, "enabled", c.lsp.enabled);
    b.OptInt(t, "request_timeout_seconds", c.lsp.request_timeout_seconds);
    b.TableOfTables(t, "servers", [&](const toml::table& s, const std::string& name) {
      // Starts from a new record, so a server already known by this name is replaced outright,
      // args and env included. Servers the document does not name stay.
      LSPServer server;
      b.Str(s, "command", server.command);
      b.StrList(s, "args", server.args);
      b.StrMap(s, "env", server.env);
      b.Str(s, "language_id", server.language_id);
      b.StrList(s, "extensions", server.extensions);
      b.Str(s, "install_hint", server.install_hint);
      c.lsp.servers[name] = std::move(server);
    });
  });
  b.Table(doc, "browser", [&](const toml::table& t) {
    b.Bool(t, "enabled", c.browser.enabled);
    b.Str(t, "endpoint", c.browser.endpoint);
    b.Bool(t, "allow_remote_endpoint", c.browser.allow_remote_endpoint);
    b.Str(t, "chrome_path", c.browser.chrome_path);
    b.StrList(t, "chrome_args", c.browser.chrome_args);
    b.Str(t, "user_data_dir", c.browser.user_data_dir);
    b.Bool(t, "headless", c.browser.headless);
  });
  b.Table(doc, "secrets", [&](const toml::table& t) {
    b.Bool(t, "filter_subprocess_env", c.secrets.filter_subprocess_env);
    b.Bool(t, "protect_sensitive_files", c.secrets.protect_sensitive_files);
  });
}

// Every key path of the document with its source position.
struct PositionedKey {
  uint32_t line;
  uint32_t column;
  size_t seq;
  std::vector<std::string> path;
};

// Walks the tables depth first and records a parent before its children. prefix is shared by the
// whole recursion and each call restores it; every record takes its own copy, since prefix goes on
// changing.
void CollectKeys(const toml::table& t, std::vector<std::string>& prefix, std::vector<PositionedKey>& out) {
  for (const auto& [k, v] : t) {
    prefix.emplace_back(k.str());
    const auto& pos = k.source().begin;
    out.push_back({pos.line, pos.column, out.size(), prefix});
    if (const toml::table* sub = v.as_table()) {
      CollectKeys(*sub, prefix, out);
    } else if (const toml::array* arr = v.as_array(); arr != nullptr && arr->is_array_of_tables()) {
      // is_array_of_tables holds only if each element is a table, which makes the dereference
      // valid. Elements add no index, so two [[providers]] with a name give the path
      // providers.name twice. Inline tables in an array are walked too.
      for (const toml::node& el : *arr) CollectKeys(*el.as_table(), prefix, out);
    }
    prefix.pop_back();
  }
}

// Flattens the document into key paths in source order. The sort is needed because a toml++ table
// iterates by key name; keys at an equal position keep the order in which they were collected.
DecodeMetadata MetadataOf(const toml::table& doc) {
  std::vector<PositionedKey> keys;
  std::vector<std::string> prefix;
  CollectKeys(doc, prefix, keys);
  std::stable_sort(keys.begin(), keys.end(), [](const PositionedKey& a, const PositionedKey& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  DecodeMetadata meta;
  meta.keys_.reserve(keys.size());
  for (PositionedKey& k : keys) meta.keys_.push_back(std::move(k.path));
  return meta;
}

// Turns the exceptions of toml++ into a Result, so callers need no try block. The parse_error
// handler has to come first: that type derives from std::exception, and the general handler would
// lose the line and column.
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

// Table and key pairs that must fail. The binder ignores unknown keys, so without these lists an
// outdated setting would be dropped in silence.
constexpr std::pair<std::string_view, std::string_view> kRetiredPairs[] = {
    {"desktop", "status_bar_style_initialized"}, {"ui", "shortcut_layout"}, {"bot", "queue_drop"}, {"bot", "allowlist"},
    {"permissions", "allow_dynamic_bash"},
};

// Keys refused directly under [agent]. A key listed here must not also be bound in BindConfig, or
// documents that set it would still fail.
constexpr std::string_view kRetiredAgentKeys[] = {
    "auto_recovery",
    "max_steps",
    "planner_max_steps",
    "recovery_model",
    "recovery_temperature",
    "auto_plan",
    "auto_plan_classifier",
    "soft_compact_ratio",
    "tool_result_snip_ratio",
    "compact_force_ratio",
    "context_editing",
    "keep",
    "recent_keep",
    "plan_mode_read_only_commands",
    "legacy_anchor_safety_gate",
    "completion_validation",
    "completion_evaluator_model",
    "redact_tool_output",
    "memory_compiler",
};

constexpr std::string_view kBotPlatforms[] = {"qq", "feishu", "weixin", "dingtalk"};
// Combined with each platform above into three-part paths, 4 x 13 = 52 in all. Tables under
// bot.connections do not match, as connections is not in the platform list.
constexpr std::string_view kBotKeys[] = {
    "enabled",          "app_id",        "app_secret_env", "account_id", "token_env",          "client_id",
    "client_secret",    "client_id_env", "secret_env",     "model",      "tool_approval_mode", "workspace_root",
    "session_mappings",
};
// Refused only directly under a provider. vision is still valid in a model override, and prices
// differs from the retired price.
constexpr std::string_view kRetiredProviderKeys[] = {"chat_url",      "responses_stateful", "model", "price", "vision",
                                                     "vision_models", "reasoning_defaults"};

Error CheckRetired(const Config& cfg, const DecodeMetadata& meta) {
  // Looks at the version only if this document sets it, since cfg may carry one from earlier. It
  // relies on BindConfig having stored the value, and it runs first so that a wrong version is
  // reported ahead of any retired key.
  if (meta.IsDefined({"config_version"}) && cfg.config_version != kCurrentConfigVersion) {
    return Errorf("unsupported config_version %d; current schema is %d", static_cast<long long>(cfg.config_version),
                  static_cast<long long>(kCurrentConfigVersion));
  }
  for (const auto& [table, key] : kRetiredPairs) {
    if (meta.IsDefined({table, key})) return Errorf("unsupported retired setting %s.%s", table, key);
  }
  for (std::string_view key : kRetiredAgentKeys) {
    if (meta.IsDefined({"agent", key})) return Errorf("unsupported retired setting agent.%s", key);
  }
  for (std::string_view platform : kBotPlatforms) {
    for (std::string_view key : kBotKeys) {
      if (meta.IsDefined({"bot", platform, key})) {
        return Errorf("unsupported direct bot setting bot.%s.%s; use bot.connections", platform, key);
      }
    }
  }
  // Goes through the paths in document order, so the first retired provider or plugin key in the
  // text is the one reported.
  for (const std::vector<std::string>& path : meta.Keys()) {
    // Keeps the indexing below in range and limits the match to direct keys: a header called model
    // has the path providers.headers.model, three parts, and passes.
    if (path.size() != 2) continue;
    if (path[0] == "plugins" && path[1] == "tier") return Error::New("unsupported retired setting plugins.tier");
    if (path[0] == "providers") {
      for (std::string_view key : kRetiredProviderKeys) {
        if (path[1] == key) return Errorf("unsupported retired setting providers.%s", key);
      }
    }
  }
  return {};
}

// The record's providers replaced by a fresh decode of the document's own.
Error IsolateProviders(const toml::table& doc, Config& cfg, const DecodeMetadata& meta) {
  // With no providers held, or none in the document, there is nothing to separate and cfg stays as
  // it is.
  if (cfg.providers.empty() || !meta.IsDefined({"providers"})) return {};
  Binder b;
  std::vector<ProviderEntry> fresh;
  // Uses its own Binder and an empty list, so no field of the providers already in cfg can carry
  // over. cfg is assigned only after the whole list has been read.
  BindProviders(b, doc, fresh);
  if (b.err) return Errorf("decode providers: %w", b.err);
  cfg.providers = std::move(fresh);
  return {};
}

}  // namespace

bool DecodeMetadata::IsDefined(std::initializer_list<std::string_view> path) const {
  if (path.size() == 0) return false;
  for (const std::vector<std::string>& k : keys_) {
    // The four-iterator form of std::equal also compares lengths, so {"agent"} matches the path
    // agent itself and not agent.temperature. The empty path is refused above.
    if (std::equal(k.begin(), k.end(), path.begin(), path.end())) return true;
  }
  return false;
}

bool DecodeMetadata::IsDefined(const std::vector<std::string>& path) const {
  if (path.empty()) return false;
  return std::find(keys_.begin(), keys_.end(), path) != keys_.end();
}

// Resolves the path first and then reads the file. meta is cleared before anything can fail, so a
// caller never sees keys left from an earlier decode.
Error decodeTOMLFile(std::string_view path, Config& cfg, DecodeMetadata* meta) {
  if (meta) *meta = {};
  Result<std::string> read_path = resolveConfigReadPath(path);
  if (!read_path.ok()) return read_path.error();
  return decodeTOMLFileResolved(*read_path, cfg, meta);
}

// For a path that is already resolved: it is read as given.
Error decodeTOMLFileResolved(std::string_view path, Config& cfg, DecodeMetadata* meta) {
  if (meta) *meta = {};
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) return text.error();
  return decodeTOMLBytes(*text, cfg, meta);
}

// A parsed document with its key paths. Decoding takes it as const, so one parse can be applied to
// several Config records.
struct ParsedTOML {
  toml::table doc;
  DecodeMetadata meta;
};

Result<std::shared_ptr<const ParsedTOML>> parseTOMLDocument(std::string_view bytes) {
  const std::string text = textenc::DetectAndDecode(bytes).text;
  TW_ASSIGN_OR_RETURN(toml::table doc, ParseTOML(text));
  auto parsed = std::make_shared<ParsedTOML>();
  // Must come before the move below, which takes the contents of doc. The paths are copies and do
  // not point into it.
  parsed->meta = MetadataOf(doc);
  parsed->doc = std::move(doc);
  return std::shared_ptr<const ParsedTOML>(std::move(parsed));
}

// Decodes in place with no rollback: after an error cfg may hold some of the document's values, so
// a caller that needs the old record has to keep a copy.
Error decodeParsedTOML(const ParsedTOML& parsed, Config& cfg, DecodeMetadata* meta) {
  if (meta) *meta = {};
  Binder b;
  BindConfig(b, parsed.doc, cfg);
  Error err = b.err;
  // Each step runs only if the ones before it succeeded. The retired check must follow the binding
  // because it compares the decoded config_version.
  if (!err) err = validateCurrentConfigInputs(cfg);
  if (!err) err = CheckRetired(cfg, parsed.meta);
  if (!err) err = IsolateProviders(parsed.doc, cfg, parsed.meta);
  // Filled even when err is set, so a caller can still see which keys a rejected document defines.
  // After a parse failure in decodeTOMLBytes meta stays empty.
  if (meta) *meta = parsed.meta;
  return err;
}

Error decodeTOMLBytes(std::string_view bytes, Config& cfg, DecodeMetadata* meta) {
  if (meta) *meta = {};
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const ParsedTOML> parsed, parseTOMLDocument(bytes));
  return decodeParsedTOML(*parsed, cfg, meta);
}

Error isolateDecodedProviders(std::string_view text, Config& cfg, const DecodeMetadata& meta) {
  // Tested here as well so that the text is not parsed for nothing.
  if (cfg.providers.empty() || !meta.IsDefined({"providers"})) return {};
  Result<toml::table> doc = ParseTOML(text);
  if (!doc.ok()) return Errorf("decode providers: %w", doc.error());
  // meta has to describe the same text. If it lists providers and the text has none, the fresh
  // list is empty and cfg.providers is cleared.
  return IsolateProviders(*doc, cfg, meta);
}

// Reads a single value without building a Config, so type errors elsewhere in the document and
// retired keys do not matter here. A missing table or key gives 0, the same as an explicit max_mb
// = 0; the value's range is not checked.
Result<int64_t> decodeHistorySearchMaxMB(std::string_view bytes) {
  const std::string text = textenc::DetectAndDecode(bytes).text;
  TW_ASSIGN_OR_RETURN(toml::table doc, ParseTOML(text));
  Binder b;
  int64_t max_mb = 0;
  b.Table(doc, "history_search", [&](const toml::table& t) { b.Int(t, "max_mb", max_mb); });
  if (b.err) return b.err;
  return max_mb;
}

}  // namespace tw::config
