/*
 * Turns approvals, questions, pick lists, MCP input requests and rewind points into the rows of
 * the chat's dialogs, and their input into answers. Data arrives as events or checkpoint records,
 * is kept in small state objects that the caller owns, and leaves as strings or JSON; nothing here
 * writes to the terminal. The four panel renderers work alike: they take a width of at least 10,
 * pass foreign text through termtext::Visible before adding colour codes, build numbered rows with
 * rowLine and wrap the result in the shared overlay style. Lists and labels are matched by
 * position, so the order of rows is part of the contract between the functions.
 */
#include "cli/chat/dialog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/render/theme.h"
#include "i18n/messages.h"
#include "permission/gate.h"
#include "termtext/termtext.h"
#include "tool/registry.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

// Puts the arguments in for %s, %d and %q in order, as they are: %q adds no quotes. A placeholder
// without an argument yields nothing, and surplus arguments are ignored: "%d of %s" with only "3"
// gives "3 of ". Inserted text is not scanned again, so a '%' inside an argument stays. There is
// no escape for '%'; before any other character it is copied.
std::string fillFormat(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd' || fmt[i + 1] == 'q')) {
      if (next < args.size()) out += args[next];
      ++next;
      ++i;
      continue;
    }
    out += fmt[i];
  }
  return out;
}

// The marker and the blanks that replace it are both two columns wide, so rows don't shift when
// the cursor moves. Selection goes before the warning colour: a selected row is bold even when
// warn is set.
std::string rowLine(bool selected, int number, std::string_view prefix, std::string_view label, bool warn) {
  std::string marker = selected ? accent("\xe2\x9d\xaf ") : std::string("  ");
  std::string body = std::to_string(number) + ". " + std::string(prefix) + std::string(label);
  if (selected) return marker + bold(body);
  return marker + (warn ? yellow(body) : dim(body));
}

// ---- approvals

bool freshOnlyApproval(const event::Approval& a) {
  static const char* const kTools[] = {"forget",         "remember",       "team_change",       "config_write",
                                       "exit_plan_mode", "sandbox_escape", "team_shared_memory"};
  if (a.fresh) return true;
  return std::any_of(std::begin(kTools), std::end(kTools), [&](const char* t) { return a.tool == t; });
}

// Takes the labels out of a translated text that also holds other lines. Only lines that start
// with one digit from 1 to 9 and a dot count: "Allow?\n1. Yes\n2. No" gives "Yes" and "No", while
// "10. x" is dropped. The digit itself is discarded, so a label's place depends on line order
// alone.
std::vector<std::string> numberedLabels(std::string_view tmpl) {
  std::vector<std::string> out;
  for (const std::string& raw : Split(tmpl, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.size() > 2 && line[0] >= '1' && line[0] <= '9' && line[1] == '.') {
      out.emplace_back(TrimSpace(line.substr(2)));
    }
  }
  return out;
}

// Later conditions overwrite earlier ones, so their order is the priority: a shell command prefix
// beats write access, which beats the templates for single tools. approvalChoices pairs the result
// with its rows by position, so a template must list its choices in the same order.
std::vector<std::string> approvalChoiceLabels(const event::Approval& a) {
  const i18n::Messages& t = i18n::Current();
  const bool fresh = freshOnlyApproval(a);
  std::string tmpl = t.FreshHumanApprovalChoices;
  if (a.tool == "exit_plan_mode") {
    tmpl = t.PlanApprovalChoices;
  } else if (!fresh) {
    tmpl = fillFormat(t.ToolApprovalChoices, {permission::SessionGrantRuleForScope(a.tool, a.subject)});
  }
  if (a.tool == "config_write") tmpl = t.ConfigWriteApprovalChoices;
  if (a.tool == "sandbox_escape") tmpl = t.SandboxEscapeApprovalChoices;
  if (a.kind == "write_access" || a.write_access) tmpl = t.WriteAccessApprovalChoices;
  // Shell commands with a recognised prefix show the rule that would be remembered, not the
  // session grant rule used for other tools.
  if (!fresh && tool::IsShellToolName(a.tool) && !permission::BashCommandPrefix(a.subject).empty()) {
    tmpl = fillFormat(t.BashPrefixChoices, {permission::RememberRuleForScope(a.tool, a.subject)});
  }
  return numberedLabels(tmpl);
}

// The number shown for a choice. Plan choices count by position; the others have fixed numbers by
// meaning, so refusing is 3 even in a list of two rows where it stands second. The session test
// comes first because a session choice also has allow set.
int approvalChoiceNumber(bool plan, const approvalChoice& c, int index) {
  if (plan) return index + 1;
  if (c.allowForSession) return 2;
  return c.allow ? 1 : 3;
}

// Builds the choices in display order and gives them their labels by position. If there are fewer
// labels than choices, the rest stay empty; surplus labels are ignored. A null request has no
// choices.
std::vector<approvalChoice> approvalChoices(const event::Approval* a) {
  if (a == nullptr) return {};
  const approvalChoice allow{"", true, false, false};
  const approvalChoice session{"", true, true, false};
  const approvalChoice none{};
  std::vector<approvalChoice> out;
  // The plan's third choice neither allows nor simply refuses: it is the one that sets exitPlan.
  if (a->tool == "exit_plan_mode") {
    out = {allow, none, approvalChoice{"", false, false, true}};
  } else if (a->kind == "write_access" || a->write_access || !freshOnlyApproval(*a) || a->tool == "sandbox_escape" ||
             a->tool == "config_write") {
    out = {allow, session, none};
  } else {
    out = {allow, none};
  }
  std::vector<std::string> labels = approvalChoiceLabels(*a);
  for (size_t i = 0; i < out.size() && i < labels.size(); ++i) out[i].label = labels[i];
  return out;
}

// Returns an index, not a displayed number. For an install request the cursor starts on the first
// plain refusal: index 2 after allow and session, or index 1 when the session choice is missing.
// Other kinds start on the first row.
int initialApprovalSelection(const event::Approval& a) {
  if (a.kind != "install_source") return 0;
  std::vector<approvalChoice> choices = approvalChoices(&a);
  for (size_t i = 0; i < choices.size(); ++i) {
    if (!choices[i].allow && !choices[i].exitPlan) return static_cast<int>(i);
  }
  return 0;
}

// Lists what an install request would run and where it comes from. The input is parsed without
// exceptions; anything but an object gives no lines. Missing members and members of the wrong type
// turn into empty text or empty lists, so one bad member doesn't hide the others.
std::vector<std::string> installApprovalLines(const event::Approval& a) {
  const i18n::Messages& t = i18n::Current();
  nlohmann::json d = nlohmann::json::parse(a.raw_input.str(), nullptr, false);
  if (!d.is_object()) return {};
  auto text = [&](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  // A word the user reads exactly: quoted when empty or holding a blank or
  // a quote, so that two arguments never read as one.
  auto word = [](const std::string& w) {
    // The arguments "-y" and "my pkg" come out as -y "my pkg", which shows that there are two of
    // them.
    if (!w.empty() && w.find_first_of(" \t\r\n\"'\\") == std::string::npos) return w;
    return nlohmann::json(w).dump();
  };
  std::vector<std::string> out;
  const nlohmann::json programs = d.value("programs", nlohmann::json::array());
  for (const nlohmann::json& p : programs.is_array() ? programs : nlohmann::json::array()) {
    if (!p.is_object()) continue;
    out.push_back(text(p.value("what", nlohmann::json())) + ":");
    out.push_back("  " + t.InstallApprovalProgram + ": " + word(text(p.value("program", nlohmann::json()))));
    std::vector<std::string> args;
    const nlohmann::json list = p.value("args", nlohmann::json::array());
    // An argument that is not a string becomes an empty word and is shown as "", so it still takes
    // up its place in the list.
    for (const nlohmann::json& v : list.is_array() ? list : nlohmann::json::array()) args.push_back(word(text(v)));
    out.push_back("  " + t.InstallApprovalArguments + ": " +
                  (args.empty() ? t.InstallApprovalNoArguments : Join(args, " ")));
  }
  out.push_back(t.InstallApprovalSource + ": " + text(d.value("source", nlohmann::json())));
  out.push_back(t.InstallApprovalScope + ": " + text(d.value("scope", nlohmann::json())) + " \xc2\xb7 " +
                text(d.value("target", nlohmann::json())));
  const nlohmann::json notes = d.value("notes", nlohmann::json::array());
  for (const nlohmann::json& n : notes.is_array() ? notes : nlohmann::json::array()) out.push_back("! " + text(n));
  return out;
}

// The directories are shown in their display form, or as they are when there is none. Each hint
// depends on its own flag, so several can appear together.
std::vector<std::string> writeAccessBannerDetails(const event::Approval* a) {
  if (a == nullptr || !a->write_access) return {};
  const event::WriteAccessApproval& w = *a->write_access;
  const i18n::Messages& t = i18n::Current();
  std::vector<std::string> out;
  const auto& dirs = w.display_directories.empty() ? w.directories : w.display_directories;
  if (!dirs.empty()) out.push_back(Join(dirs, ", "));
  if (w.broad_home_access) out.push_back(t.WriteAccessHomeWarning);
  if (w.ordinary_permission_needed) out.push_back(t.WriteAccessMergedPermissionHint);
  if (w.persist_allowed) out.push_back(t.WriteAccessProjectHint);
  return out;
}

// ---- ask chooser

askChooser askChooser::open(const event::Ask& ask) {
  askChooser c;
  c.id = ask.id;
  c.questions = ask.questions;
  // One entry per question in both lists; answers() and the renderer index them by question number
  // without a check.
  c.sel.resize(c.questions.size());
  c.custom.resize(c.questions.size());
  return c;
}

// Returns one answer per question in the same order, including unanswered ones, whose selection is
// empty; the submit page relies on this to match them by index. Typed text replaces the picked
// options: with options A and C picked and "x" typed, only "x" is sent. Indexes outside the
// options are skipped.
std::vector<event::AskAnswer> askChooser::answers() const {
  std::vector<event::AskAnswer> out;
  for (size_t q = 0; q < questions.size(); ++q) {
    event::AskAnswer a;
    a.question_id = questions[q].id;
    if (!custom[q].empty()) {
      a.selected.push_back(custom[q]);
    } else {
      for (int i : sel[q]) {
        if (i >= 0 && i < static_cast<int>(questions[q].options.size())) {
          a.selected.push_back(questions[q].options[static_cast<size_t>(i)].label);
        }
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The fallback is chosen after the header was made visible, so a header of which nothing remains
// also becomes "Q1", "Q2" and so on.
std::string chooserHeader(const askChooser& c, size_t i) {
  std::string h = termtext::Visible(c.questions[i].header);
  if (h.empty()) h = "Q" + std::to_string(i + 1);
  return h;
}

namespace {

// Draws the tab line with a check mark for each answered question. The Submit tab gets its mark
// only when all are answered.
std::string chooserTabs(const askChooser& c) {
  std::vector<std::string> parts;
  auto entry = [&](std::string text, bool current) {
    // The current tab is shown in reverse video; without colour, only the blanks around it set it
    // apart.
    if (!current) return dim(text);
    text = " " + text + " ";
    return colorAllowed() ? "\x1b[7m" + text + "\x1b[0m" : text;
  };
  bool all = true;
  for (size_t i = 0; i < c.questions.size(); ++i) {
    bool done = c.answered(i);
    all = all && done;
    parts.push_back(entry(std::string(done ? "\xe2\x9c\x94" : "\xe2\x98\x90") + " " + chooserHeader(c, i),
                          static_cast<int>(i) == c.tab));
  }
  std::string submit = entry(std::string(all ? "\xe2\x9c\x94" : "\xe2\x98\x90") + " Submit", c.onSubmitTab());
  return dim("\xe2\x86\x90 ") + Join(parts, "  ") + "  " + submit + dim(" \xe2\x86\x92");
}

}  // namespace

std::string renderChooser(const askChooser& c, int width) {
  const i18n::Messages& t = i18n::Current();
  const int w = std::max(10, width);
  std::vector<std::string> lines;
  // A single question needs no tab line.
  if (c.questions.size() > 1) {
    lines.push_back(chooserTabs(c));
    lines.emplace_back();
  }
  // Checked first, because the other branch uses the tab as an index into the questions.
  if (c.onSubmitTab()) {
    lines.push_back(accent(t.AskSubmitTitle));
    std::vector<event::AskAnswer> ans = c.answers();
    for (size_t i = 0; i < c.questions.size(); ++i) {
      std::string v = ans[i].selected.empty() ? dim(t.AskUnanswered) : termtext::Visible(Join(ans[i].selected, ", "));
      lines.push_back("  " + dim(chooserHeader(c, i)) + ": " + v);
    }
    lines.push_back(dim(t.AskSubmitHint));
  } else {
    const size_t q = static_cast<size_t>(c.tab);
    const event::AskQuestion& question = c.questions[q];
    // The cursor runs over the options 0 to n-1, then n for typed text and n+1 for chatting
    // instead. With three options these two rows carry the numbers 4 and 5. Code that handles keys
    // has to use the same positions.
    const int n = static_cast<int>(question.options.size());
    lines.push_back(accent("? " + termtext::Visible(question.prompt)));
    for (int i = 0; i < n; ++i) {
      const event::AskOption& o = question.options[static_cast<size_t>(i)];
      std::string prefix;
      if (question.multi) prefix = c.sel[q].count(i) ? "\xe2\x98\x91 " : "\xe2\x98\x90 ";
      lines.push_back(rowLine(c.cursor == i, i + 1, prefix, termtext::Visible(o.label), false));
      if (!o.description.empty()) lines.push_back(dim("       " + termtext::Visible(o.description)));
    }
    // Text already typed goes before the hints. The row takes the warning colour only while typing
    // is on and nothing has been entered.
    std::string typed = !c.custom[q].empty() ? termtext::Visible(c.custom[q])
                        : c.typing           ? t.AskTypingHint
                                             : t.AskTypeSomething;
    lines.push_back(rowLine(c.cursor == n, n + 1, "", typed, c.typing && c.custom[q].empty()));
    std::string rule;
    for (int i = 0; i < std::min(w - 2, 40); ++i) rule += "\xe2\x94\x80";
    lines.push_back(dim(rule));
    lines.push_back(rowLine(c.cursor == n + 1, n + 2, "", t.AskChatInstead, false));
  }
  termtext::Style style = sharedStyles().overlayPanelStyle;
  return style.Width(w).Render(Join(lines, "\n"));
}

// ---- quick picker

namespace {
constexpr const char* kQuickPickerHint =
    "Type to filter \xc2\xb7 \xe2\x86\x91/\xe2\x86\x93 navigate \xc2\xb7 Enter select \xc2\xb7 Esc cancel";

// The cast is needed because tolower is undefined for negative values, and bytes of UTF-8
// characters beyond ASCII are negative where char is signed.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

// The query is looked up as one piece of text, ignoring ASCII case, in label, description and
// status joined by blanks, so it can run from one into the next. A blank query keeps every item.
// The order of the items is kept, and selected counts in this filtered list, not in items.
std::vector<quickPickerItem> quickPicker::filteredItems() const {
  std::string q = lowerASCII(TrimSpace(query));
  if (q.empty()) return items;
  std::vector<quickPickerItem> out;
  for (const quickPickerItem& it : items) {
    if (lowerASCII(it.Label + " " + it.Description + " " + it.Status).find(q) != std::string::npos) out.push_back(it);
  }
  return out;
}

// Applies one key press and reports a choice or a cancel; closing the picker is left to the
// caller. Typed text goes before the key's name, except for a lone blank.
quickPicker::keyResult quickPicker::handleKey(std::string_view key, std::string_view text) {
  std::string name = (!text.empty() && text != " ") ? std::string(text) : std::string(key);
  // j and k move the selection only while nothing has been typed; after that they are letters of
  // the query.
  if (query.empty()) {
    if (name == "j") name = "down";
    if (name == "k") name = "up";
  }
  const int n = static_cast<int>(filteredItems().size());
  keyResult r;
  if (name == "up" || name == "ctrl+p") {
    if (selected > 0) --selected;
  } else if (name == "down" || name == "ctrl+n") {
    // With no match n is 0, so the selection stays where it is, and Enter below chooses nothing.
    if (selected < n - 1) ++selected;
  } else if (name == "enter") {
    if (selected >= 0 && selected < n) r.chosen = filteredItems()[static_cast<size_t>(selected)];
  } else if (name == "esc") {
    r.cancelled = true;
  } else if (name == "backspace") {
    if (!query.empty()) {
      // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) so that a whole character goes:
      // for "é", stored as C3 A9, both bytes are erased.
      size_t i = query.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(query[i]) & 0xC0) == 0x80) --i;
      query.erase(i);
      // A changed query gives a different list, so the old position would point at an unrelated
      // item; the branches that add text reset it as well.
      selected = 0;
    }
  } else if (!text.empty()) {
    query += text;
    selected = 0;
  } else if (key == "space") {
    query += ' ';
    selected = 0;
  } else if (key.size() == 1 && key[0] >= 32 && key[0] <= 126) {
    // A printable ASCII key that came without text is taken as the character itself.
    query += key;
    selected = 0;
  }
  return r;
}

// Besides drawing, this pulls selected back into the filtered list, or to 0 when nothing matches,
// so it changes the picker.
std::string quickPicker::render(int width) {
  const int w = std::max(10, width);
  const int lw = std::max(w - 8, 12);
  std::vector<quickPickerItem> f = filteredItems();
  const int n = static_cast<int>(f.size());
  if (selected >= n) selected = n > 0 ? n - 1 : 0;
  std::vector<std::string> lines;
  lines.push_back(accent(termtext::Visible(title)));
  if (!query.empty()) lines.push_back("  " + dim("Search: ") + termtext::Visible(query));
  if (n == 0) {
    lines.push_back(dim("  No matches"));
  } else {
    int start = 0, end = n;
    if (n > 8) {
      // Shows eight rows with the selection near the middle. With 20 items, selection 10 shows
      // indexes 6 to 13, and selection 19 is clamped to a start of 12, so the last page stays
      // full.
      start = std::clamp(selected - 4, 0, n - 8);
      end = start + 8;
    }
    if (start > 0) lines.push_back(dim("  \xe2\x86\x91 more"));
    for (int i = start; i < end; ++i) {
      const quickPickerItem& it = f[static_cast<size_t>(i)];
      // Cut before the status is added, so a long label can't push the status out.
      std::string label = termtext::Truncate(termtext::Visible(it.Label), lw);
      if (!it.Status.empty()) label += " " + dim("(" + termtext::Visible(it.Status) + ")");
      // Numbers follow the filtered list, so an item's number changes with the query.
      lines.push_back(rowLine(i == selected, i + 1, "", label, it.Status == "active"));
      if (!it.Description.empty()) {
        lines.push_back(dim("     " + termtext::Truncate(termtext::Visible(it.Description), lw)));
      }
    }
    if (end < n) lines.push_back(dim("  \xe2\x86\x93 more"));
  }
  lines.push_back(dim(hint.empty() ? std::string(kQuickPickerHint) : termtext::Visible(hint)));
  termtext::Style style = sharedStyles().overlayPanelStyle;
  return style.Width(w).Render(Join(lines, "\n"));
}

// ---- MCP elicitation card

std::vector<elicitField> parseElicitFields(std::string_view schema) {
  std::vector<elicitField> out;
  if (TrimSpace(schema).empty()) return out;
  // The ordered type keeps the properties in the order of the schema, which becomes the order of
  // the card's rows; the plain type would sort them by name.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(schema, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  std::set<std::string> required;
  if (auto it = doc.find("required"); it != doc.end() && !it->is_null()) {
    // A malformed "required" gives up the whole schema, so the card falls back to a plain
    // confirmation. A null counts as absent, here and in the members below.
    if (!it->is_array()) return out;
    for (const auto& r : *it) {
      if (!r.is_string()) return out;
      required.insert(r.get<std::string>());
    }
  }
  auto props = doc.find("properties");
  if (props == doc.end() || props->is_null()) return out;
  if (!props->is_object()) return out;
  for (const auto& [name, p] : props->items()) {
    if (!p.is_object()) continue;
    elicitField f;
    f.Key = name;
    f.Label = name;
    f.Required = required.count(name) > 0;
    // A title, type or enum of the wrong JSON type drops only this property; the others are still
    // offered.
    bool ok = true;
    if (auto t = p.find("title"); t != p.end() && !t->is_null()) {
      if (t->is_string())
        f.Label = t->get<std::string>();
      else
        ok = false;
    }
    if (auto t = p.find("type"); t != p.end() && !t->is_null()) {
      if (t->is_string())
        f.Type = t->get<std::string>();
      else
        ok = false;
    }
    if (auto e = p.find("enum"); e != p.end() && !e->is_null()) {
      if (!e->is_array())
        ok = false;
      else
        for (const auto& v : *e) {
          if (!v.is_string()) {
            ok = false;
            break;
          }
          f.Enum.push_back(v.get<std::string>());
        }
    }
    // Kept as JSON text so that elicitCard::make can still tell the number 5 from the string "5".
    if (auto d = p.find("default"); d != p.end()) f.DefaultJSON = d->dump();
    if (!ok) continue;
    if (f.Label.empty()) f.Label = name;
    out.push_back(std::move(f));
  }
  return out;
}

// Writes the shortest digits that read back as the same number. The exponent of the scientific
// form decides the notation: 100000 has exponent 5 and stays "100000", while 1000000 has 6 and
// becomes "1e+06"; 0.0001 is the smallest power of ten written out. The limits also keep the fixed
// form short enough for the buffer.
std::string formatElicitNumber(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  if (exp >= -4 && exp <= 5) {
    auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fix.ptr);
  }
  return s;
}

// Copies the request and fills in the defaults. Values and bools have one entry per field, and the
// other methods index them without a check. Defaults that are null, arrays or objects are ignored.
elicitCard elicitCard::make(const event::MCPInteraction& m) {
  elicitCard c;
  c.id = m.id;
  c.server = m.server;
  c.mode = m.mode;
  c.message = m.message;
  c.url = m.url;
  c.fields = parseElicitFields(m.requested_schema.str());
  c.values.resize(c.fields.size());
  c.bools.resize(c.fields.size());
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const elicitField& f = c.fields[i];
    if (f.DefaultJSON.empty()) continue;
    nlohmann::json d = nlohmann::json::parse(f.DefaultJSON, nullptr, false);
    if (d.is_number()) {
      c.values[i] = formatElicitNumber(d.get<double>());
    } else if (d.is_string()) {
      c.values[i] = d.get<std::string>();
      // A boolean may have its default given as a string; only the exact text "true" sets it.
      if (f.Type == "boolean") c.bools[i] = c.values[i] == "true";
    } else if (d.is_boolean()) {
      c.bools[i] = d.get<bool>();
      if (c.bools[i]) c.values[i] = "true";
    }
  }
  return c;
}

// Converts the entries to JSON by field type. Empty numbers and empty texts are left out, while a
// boolean is always sent, as false when it was not touched. Text is trimmed first.
std::map<std::string, json::RawMessage> elicitCard::contentFields() const {
  std::map<std::string, json::RawMessage> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const elicitField& f = fields[i];
    std::string v(TrimSpace(values[i]));
    nlohmann::json j;
    if (f.Type == "number" || f.Type == "integer") {
      if (v.empty()) continue;
      const char* begin = v.c_str();
      char* end = nullptr;
      double d = std::strtod(begin, &end);
      // No number at the start, or none JSON can carry (NaN, infinities).
      if (end == begin || !std::isfinite(d)) continue;
      // Whole numbers are sent without a fraction: "3.0" becomes 3, and "2.5" stays 2.5. The bound
      // is 2 to the 53rd, up to which a double holds every integer; it also keeps the conversion
      // to int64_t within range, which would be undefined for something like 1e300.
      if (d == std::floor(d) && std::fabs(d) <= 9007199254740992.0) {
        j = static_cast<int64_t>(d);
      } else {
        j = d;
      }
    } else if (f.Type == "boolean") {
      j = static_cast<bool>(bools[i]);
    } else if (!v.empty()) {
      j = v;
    } else {
      continue;
    }
    out[f.Key] = json::RawMessage(j.dump());
  }
  return out;
}

// The fields come from a sorted map, so the members are in key order, not in the order on the
// card. Without any value the result is "{}".
std::string elicitCard::content() const {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [k, v] : contentFields()) obj[k] = nlohmann::ordered_json::parse(v.str());
  return obj.dump();
}

// Drops the scheme and everything from the first slash on; a port stays. Without a slash the whole
// rest is returned.
std::string elicitHost(std::string_view url) {
  std::string_view s = url;
  if (s.substr(0, 8) == "https://") s.remove_prefix(8);
  if (s.substr(0, 7) == "http://") s.remove_prefix(7);
  return std::string(s.substr(0, s.find('/')));
}

// The command is returned as separate arguments, with the address as one of them. Anything that
// doesn't begin with one of the two web schemes gives an empty command. The lower-case copy serves
// only for this test; the address keeps its own spelling, since paths can depend on case.
std::vector<std::string> mcpOpenCommand(std::string_view url) {
  std::string u(TrimSpace(url));
  std::string lower = lowerASCII(u);
  if (lower.rfind("https://", 0) != 0 && lower.rfind("http://", 0) != 0) return {};
  return {"xdg-open", u};
}

// Draws one of three cards: the host of an address to open, a form with one row per field and a
// submit row, or a plain confirmation when the schema gave no fields.
std::string renderElicit(const elicitCard& c, int width) {
  const i18n::Messages& t = i18n::Current();
  const int w = std::max(10, width);
  std::string out = accent("MCP") + " " + dim("\xc2\xb7 " + termtext::Visible(c.server)) + "\n";
  std::string msg = termtext::Visible(c.message);
  if (!msg.empty()) out += wrapForViewport(msg, w, "info", activePalette().info) + "\n";
  if (c.mode == "url") {
    out += "  " + termtext::Visible(elicitHost(c.url)) + "\n";
    out += dim(t.ElicitURLHint);
  } else if (!c.fields.empty()) {
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const elicitField& f = c.fields[i];
      const bool at = static_cast<int>(i) == c.cursor;
      std::string label = termtext::Visible(f.Label) + (f.Required ? " *" : "");
      std::string value;
      if (f.Type == "boolean") {
        // A boolean has no unanswered state, which matches contentFields, where it is always sent.
        value = c.bools[i] ? "true" : "false";
      } else {
        value = termtext::Visible(TrimSpace(c.values[i]));
        if (value.empty()) value = dim(t.ElicitUnanswered);
      }
      out += (at ? accent("\xe2\x80\xba ") : std::string("  ")) + (at ? accent(label) : label) + ": " + value + "\n";
    }
    std::string submit = "[" + t.ElicitSubmit + "]";
    if (c.onSubmit()) {
      out += "  " + accent(submit) + "\n" + dim(t.ElicitSubmitHint);
    } else {
      out += "  " + dim(submit) + "\n";
    }
  } else {
    out += dim(t.ElicitConfirmOnly);
  }
  termtext::Style style = sharedStyles().overlayPanelStyle;
  return style.Width(w).Render(out);
}

// ---- rewind picker

const std::vector<rewindAction>& rewindActions() {
  // The position in this table is what rewindPicker's scope selects, and rewindActionLabel lists
  // its texts in the same order; a new action has to be added in both places.
  static const std::vector<rewindAction> kActions = {
      {'b', rewindAction::kRestore, checkpoint::kScopeBoth},
      {'c', rewindAction::kRestore, checkpoint::kScopeConversation},
      {'d', rewindAction::kRestore, checkpoint::kScopeCode},
      {'f', rewindAction::kFork, 0},
      {'s', rewindAction::kCompressAfter, 0},
      {'u', rewindAction::kCompressBefore, 0},
  };
  return kActions;
}

namespace {
std::string rewindActionLabel(size_t i) {
  const i18n::Messages& t = i18n::Current();
  const std::string* labels[] = {&t.RewindCodeConversation, &t.RewindConversationOnly, &t.RewindCodeOnly, &t.RewindFork,
                                 &t.RewindSummarizeFrom,    &t.RewindSummarizeUpto};
  // The 6 is the length of the array above and must grow with it.
  return i < 6 ? *labels[i] : std::string();
}
}  // namespace

// Line breaks become blanks first, so "fix\nit" reads "fix it" on one row. Text that is empty
// after trimming is replaced by a placeholder.
std::string oneLine(std::string_view text, int width) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  s = std::string(TrimSpace(termtext::Visible(s)));
  if (s.empty()) return i18n::Current().RewindEmpty;
  return termtext::Truncate(s, width);
}

std::string turnLabel(int width, const checkpoint::Meta& m) {
  // Leaves 30 columns for the number and the file count, but keeps at least 20 for the prompt:
  // width 100 gives 70, width 40 gives 20. The count is added after the cut, so a long prompt
  // doesn't remove it.
  std::string label = oneLine(m.prompt, std::max(width - 30, 20));
  if (!m.paths.empty()) {
    const size_t n = m.paths.size();
    label += dim("  (" + std::to_string(n) + " file" + (n == 1 ? "" : "s") + ")");
  }
  return label;
}

// Restoring both needs both parts to be possible; there is no partial restore. An unknown scope is
// refused.
bool rewindPlanApplicable(const checkpoint::RewindPlan& p) {
  switch (p.scope) {
    case checkpoint::kScopeCode:
      return p.can_files;
    case checkpoint::kScopeConversation:
      return p.can_conversation;
    case checkpoint::kScopeBoth:
      return p.can_files && p.can_conversation;
    default:
      return false;
  }
}

// Asks for a confirmation only when files would be restored and may not come back completely. If
// they can't be restored at all the answer is false, because rewindPlanApplicable already rejects
// such a plan. Gaps without a reason, or with the reason "scratch", don't count.
bool rewindNeedsConfirm(const checkpoint::RewindPlan& p) {
  if (p.scope != checkpoint::kScopeCode && p.scope != checkpoint::kScopeBoth) return false;
  if (!p.can_files) return false;
  if (p.expired_file_payload) return true;
  return std::any_of(p.coverage_gaps.begin(), p.coverage_gaps.end(),
                     [](const checkpoint::CoverageGap& g) { return !g.reason.empty() && g.reason != "scratch"; });
}

// Stage 0 lists the turns, stage 1 the actions for the chosen turn, and later stages the coverage
// warning with its confirmation.
std::string renderRewind(const rewindPicker& r, int width) {
  const i18n::Messages& t = i18n::Current();
  const int w = std::max(10, width);
  std::vector<std::string> lines;
  const int count = static_cast<int>(r.metas.size());
  // The inner max keeps the upper bound at 0 for an empty list; clamp is undefined when the upper
  // bound lies below the lower.
  const int sel = std::clamp(r.sel, 0, std::max(0, count - 1));
  auto turnNumber = [&](const checkpoint::Meta& m) { return std::to_string(m.turn + 1); };
  if (r.stage == 0) {
    lines.push_back(accent(t.RewindPickTitle));
    int start = 0, end = count;
    if (count > 8) {
      // With 20 turns, selection 3 starts the window at 0 and selection 18 at 12, so eight rows
      // are shown at both ends.
      start = std::min(count - 8, std::max(sel - 4, 0));
      end = start + 8;
    }
    if (start > 0) lines.push_back(dim("  \xe2\x86\x91 more"));
    for (int i = start; i < end; ++i) {
      const checkpoint::Meta& m = r.metas[static_cast<size_t>(i)];
      // The row carries the turn's own number, counted from one, and not its place in the list.
      lines.push_back(rowLine(i == sel, static_cast<int>(m.turn + 1), "", turnLabel(w, m), false));
    }
    if (end < count) lines.push_back(dim("  \xe2\x86\x93 more"));
    lines.push_back(dim(t.RewindPickHint));
  } else if (count > 0) {
    const checkpoint::Meta& m = r.metas[static_cast<size_t>(sel)];
    const std::string title = fillFormat(t.RewindRestoreTitleFmt, {turnNumber(m)});
    if (r.stage == 1) {
      lines.push_back(accent(title) + dim(oneLine(m.prompt, 48)));
      for (size_t i = 0; i < rewindActions().size(); ++i) {
        lines.push_back(
            rowLine(static_cast<int>(i) == r.scope, static_cast<int>(i) + 1, "", rewindActionLabel(i), false));
      }
      lines.push_back(dim(t.RewindApplyHint));
    } else {
      lines.push_back(accent(t.RewindCoverageTitle));
      lines.push_back(fillFormat(t.RewindCoverageWarningFmt, {std::to_string(r.pendingPlan.coverage_gaps.size())}));
      lines.push_back(dim(title + oneLine(m.prompt, 48)));
      lines.push_back(dim(t.RewindConfirmHint));
    }
  }
  termtext::Style style = sharedStyles().overlayPanelStyle;
  return style.Width(w).Render(Join(lines, "\n"));
}

}  // namespace tw::cli::chat
