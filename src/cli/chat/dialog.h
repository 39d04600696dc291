#pragma once

// The chat's dialogs as values and pure functions: the numbered list row
// every list overlay draws, the choices of an approval, the ask chooser, the
// quick picker, the MCP elicitation card and the rewind picker. The chat
// model (chat.h) holds one of each while it is open and routes keys to it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/records.h"
#include "checkpoint/transaction.h"
#include "event/event.h"

namespace tw::cli::chat {

// One numbered row: the accent "❯ " when selected, else two spaces, then
// "%d. %s%s" (number, prefix, label): bold when selected, else in the warning
// colour when warn is set, else dimmed.
std::string rowLine(bool selected, int number, std::string_view prefix, std::string_view label, bool warn);

// ---- approvals

struct approvalChoice {
  std::string label;
  bool allow = false;
  bool allowForSession = false;
  bool exitPlan = false;  // leaves plan mode (plan approvals only)
};

// An approval that is only ever granted once: Fresh set, or a tool whose
// grant must not outlive the call.
bool freshOnlyApproval(const event::Approval& a);
std::vector<approvalChoice> approvalChoices(const event::Approval* a);
// The choice the cursor starts on: "Deny" for an install that adds programs
// (Enter alone never installs one), else the first.
int initialApprovalSelection(const event::Approval& a);
// The lines of an install approval: each program with its arguments, the
// source, the scope with the file it writes, and the notes.
std::vector<std::string> installApprovalLines(const event::Approval& a);
// The number that answers a choice, the same in every dialog: 1 allows once,
// 2 allows for the session, 3 denies; a plan approval numbers its own three
// choices in order.
int approvalChoiceNumber(bool plan, const approvalChoice& c, int index);
std::vector<std::string> approvalChoiceLabels(const event::Approval& a);
// The labels of a "1. …" list template (lines other than "N. label" skipped).
std::vector<std::string> numberedLabels(std::string_view tmpl);
std::vector<std::string> writeAccessBannerDetails(const event::Approval* a);

// ---- ask chooser

struct askChooser {
  std::string id;
  std::vector<event::AskQuestion> questions;
  int tab = 0;  // == questions.size(): the Submit tab
  int cursor = 0;
  std::vector<std::set<int>> sel;
  std::vector<std::string> custom;
  bool typing = false;

  static askChooser open(const event::Ask& ask);
  bool onSubmitTab() const { return tab >= static_cast<int>(questions.size()); }
  bool answered(size_t q) const { return !sel[q].empty() || !custom[q].empty(); }
  int rowCount() const { return static_cast<int>(questions[static_cast<size_t>(tab)].options.size()) + 2; }
  std::vector<event::AskAnswer> answers() const;
};

// The title of question i: its header, or "Q<i+1>".
std::string chooserHeader(const askChooser& c, size_t i);
std::string renderChooser(const askChooser& c, int width);

// ---- quick picker

struct quickPickerItem {
  std::string ID;
  std::string Label;
  std::string Description;
  std::string Status;  // "active" marks the current entry
};

struct quickPicker {
  std::string kind;
  std::string title;
  std::string hint;  // "" → the default hint
  std::vector<quickPickerItem> items;
  std::string query;
  int selected = 0;

  std::vector<quickPickerItem> filteredItems() const;
  struct keyResult {
    std::optional<quickPickerItem> chosen;
    bool cancelled = false;
  };
  keyResult handleKey(std::string_view key, std::string_view text);
  std::string render(int width);
};

// ---- MCP elicitation card

struct elicitField {
  std::string Key;
  std::string Label;
  std::string Type;
  std::vector<std::string> Enum;
  bool Required = false;
  std::string DefaultJSON;  // the default as JSON text; "" when none
};

// The form fields of a requested schema, in the order of the schema text;
// none for an empty or undecodable schema.
std::vector<elicitField> parseElicitFields(std::string_view schema);
// The shortest text of a number that reads back exactly: plain decimal for
// exponents -4..5, else exponent notation ("1.234567e+06").
std::string formatElicitNumber(double v);

struct elicitCard {
  std::string id, server, mode, message, url;
  std::vector<elicitField> fields;
  std::vector<std::string> values;
  std::vector<bool> bools;
  int cursor = 0;  // == fields.size(): Submit
  bool typing = false;

  static elicitCard make(const event::MCPInteraction& m);
  bool onSubmit() const { return cursor >= static_cast<int>(fields.size()); }
  // The accepted form: each field's value as JSON, by key.
  std::map<std::string, json::RawMessage> contentFields() const;
  // The same as one JSON object.
  std::string content() const;
};

std::string renderElicit(const elicitCard& c, int width);
// The link's host: without "https://" or "http://", cut before the first "/".
std::string elicitHost(std::string_view url);
// The command that opens a link in the desktop's browser, or empty (nothing
// is started) unless the link is http:// or https://.
std::vector<std::string> mcpOpenCommand(std::string_view url);

// ---- rewind picker

struct rewindAction {
  char key;
  enum Kind { kRestore, kFork, kCompressAfter, kCompressBefore } kind;
  int scope;  // restores: 0 code, 1 conversation, 2 both
};
const std::vector<rewindAction>& rewindActions();

struct rewindPicker {
  std::vector<checkpoint::Meta> metas;
  int sel = 0;
  int stage = 0;  // 0 turns, 1 actions, 2 confirm
  int scope = 0;
  checkpoint::RewindPlan pendingPlan;
};

// The text on one line (line feeds as spaces, trimmed; "(empty)" when
// nothing is left) cut to width cells.
std::string oneLine(std::string_view text, int width);
std::string turnLabel(int width, const checkpoint::Meta& m);
bool rewindPlanApplicable(const checkpoint::RewindPlan& p);
bool rewindNeedsConfirm(const checkpoint::RewindPlan& p);
std::string renderRewind(const rewindPicker& r, int width);

// "%s", "%d" and "%q" filled in order with the given texts (a %q argument
// comes quoted already).
std::string fillFormat(std::string_view fmt, const std::vector<std::string>& args);

}  // namespace tw::cli::chat
