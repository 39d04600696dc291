// The writing memory tools, remember and forget, and the low-risk policy of
// remember.

#include "memory/tools.h"

#include <re2/re2.h>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "memory/internal.h"
#include "memory/queue.h"
#include "secrets/redact.h"
#include "tool/tool.h"

namespace tw::memory {

namespace {

using namespace internal;

// Arguments of remember as the model sent them, before any trimming or checking. An empty string,
// zero or false means the field was left out. The tool and the low-risk assessment both parse into
// this type, so they judge the same fields.
struct rememberRequest {
  std::string id;
  // Zero means no expectation; revisions start at 1.
  int64_t expected_revision = 0;
  std::string name;
  std::string title;
  std::string description;
  std::string type;
  std::string scope;
  std::string activation;
  std::string volatility;
  std::string subject_key;
  std::string expires_at;
  bool verified = false;
  std::string keywords;
  std::string body;
};
// Ties each member to its JSON key. A key has to match the property name in kRememberSchema, or
// the value the model sends does not arrive.
TW_JSON_FIELDS(rememberRequest, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(expected_revision, "expected_revision"),
               TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(title, "title"), TW_JSON_FIELD(description, "description"),
               TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(activation, "activation"),
               TW_JSON_FIELD(volatility, "volatility"), TW_JSON_FIELD(subject_key, "subject_key"),
               TW_JSON_FIELD(expires_at, "expires_at"), TW_JSON_FIELD(verified, "verified"),
               TW_JSON_FIELD(keywords, "keywords"), TW_JSON_FIELD(body, "body"));

// The name may be an id, a scoped reference or a plain slug; findActive and Archive take it as
// given.
struct forgetRequest {
  std::string name;
};
TW_JSON_FIELDS(forgetRequest, TW_JSON_FIELD(name, "name"));

// Parses in two steps, so that valid JSON of another kind, such as an array, gets a plain message
// instead of a field error.
Result<rememberRequest> parseRememberRequest(std::string_view raw) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(raw));
  if (!v.IsObject()) return Error::New("arguments must be a JSON object");
  rememberRequest r;
  TW_TRY(json::UnmarshalValue(v, r));
  return r;
}

// Picks the name to save under: the given name, else the slug of the title, else that of the
// description. A given name is only trimmed, not slugged, because it may be a reference such as
// "global/team-style" whose slash still has to be read.
std::string rememberRequestName(const rememberRequest& r) {
  const std::string name(TrimSpace(r.name));
  if (!name.empty()) return name;
  // With an id the fact is already known. A name derived from the new title or description would
  // rename it, so none is passed on.
  if (!r.id.empty()) return "";
  if (!TrimSpace(r.title).empty()) return Slug(r.title);
  return Slug(r.description);
}

// Tells three requests apart: no change (at is zero, clear is false), a new expiry (at is set) and
// removal of an existing one (clear is true).
struct expiry {
  Time at;
  bool clear = false;
};

// Turns the expires_at text into an expiry. Blank text is no error and gives the value for no
// change.
Result<expiry> parseExpiry(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  expiry out;
  if (t.empty()) return out;
  const std::string lower = ToLower(t);
  if (lower == "never" || lower == "none") {
    out.clear = true;
    return out;
  }
  // RFC 3339 with or without a fraction, then a calendar date at midnight UTC.
  if (Result<Time> parsed = Time::ParseRFC3339(t); parsed.ok()) {
    out.at = parsed->In(Zone::UTC());
    return out;
  }
  static const RE2 kDate(R"(\d{4}-\d{2}-\d{2})");
  // The pattern checks the shape and CivilDate the calendar; text that fails either falls through
  // to the error. "2026-03-01" becomes 2026-03-01T00:00:00Z, so the fact expires as that day
  // begins, not as it ends.
  if (RE2::FullMatch(t, kDate)) {
    if (Result<CivilDate> d = CivilDate::Parse(t); d.ok()) {
      out.at = StartOfDay(*d, Zone::UTC());
      return out;
    }
  }
  return Error::New("expires_at must be RFC3339, YYYY-MM-DD, or \"never\"");
}

// The letters and digits of s, lower-cased; everything else dropped.
std::string normalizedMemoryPhrase(std::string_view s) {
  return normalizedPhrase(s);
}

// Tells whether the text holds something that must not be stored without a person's consent:
// anything Redact would alter, an e-mail address or a private key header. Newlines between the
// fields keep the end of one and the start of the next from forming a match together.
bool rememberRequestSensitive(const rememberRequest& r) {
  const std::string text = r.name + "\n" + r.title + "\n" + r.description + "\n" + r.body;
  if (secrets::Redact(text) != text) return true;
  // At least one dot is needed after the at sign, so a bare host name does not count. A label has
  // at most 1 + 61 + 1 = 63 characters.
  static const RE2 kEmail(
      R"((?i)\b[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+\b)");
  if (RE2::PartialMatch(text, kEmail)) return true;
  // Any PEM private-key begin marker: the generic form, OpenSSH's and the
  // algorithm-named ones (RSA, EC, DSA, ENCRYPTED).
  static const RE2 kPrivateKey(R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)");
  // The pattern has capitals only; raising the text to upper case lets it find markers in any
  // case.
  return RE2::PartialMatch(ToUpperASCII(text), kPrivateKey);
}

// Guesses whether a stored fact already covers this one, by equal slug, title or description. The
// name must be a slug already, as it is compared with one. Titles are compared as phrases, so
// "Hello, World!" equals "hello world".
bool rememberRequestOverlaps(const Store& store, std::string_view name, const rememberRequest& r) {
  const std::string title = normalizedMemoryPhrase(r.title);
  const std::string description = normalizedMemoryPhrase(r.description);
  for (const Memory& m : store.ListAll()) {
    if (Slug(m.name) == name) return true;
    // Empty phrases are left out, or any two facts without a title would count as the same.
    if (!title.empty() && normalizedMemoryPhrase(m.title) == title) return true;
    if (!description.empty() && normalizedMemoryPhrase(m.description) == description) return true;
  }
  return false;
}

// Text the model reads when it decides whether and how to call the tool. Its advice, such as the
// "**Why:**" line, is not checked by Execute.
constexpr std::string_view kRememberDescription =
    "Save a durable background fact so it survives across sessions. Worth keeping, with its type: who the user is "
    "and their preferences (user); guidance on how to work, including the why (feedback); ongoing goals or "
    "constraints not derivable from the code (project); pointers to external resources (reference). For feedback "
    "and project facts, give the body a \"**Why:**\" line and a \"**How to apply:**\" line, and link related "
    "memories inline with [[their-name]]. Do not save what the repository already records (code structure, git "
    "history) or facts that only matter to the current conversation; do save the non-obvious point behind them. "
    "Scope project is the safe default for the current workspace; use global only for facts that should affect "
    "every project. Standing rules that must always be followed belong in project or global TARNWICK.md/AGENTS.md "
    "instructions, not background memory. Before saving, look in the loaded memory index for an entry that "
    "already covers the fact and reuse its name to update it; use `forget` to drop one that is now wrong. The "
    "saved index loads into context at the start of each session.";

// The enum lists have to agree with the checks in Execute for scope, activation and volatility.
// Type differs: an unknown one is not refused there but normalised. The json delimiter of the raw
// string lets quotes and parentheses stand in the text unescaped.
constexpr std::string_view kRememberSchema = R"json({"type":"object","properties":{
"id":{"type":"string","description":"Stable memory id for an update. Prefer this over name when supplied by memory search/read."},
"expected_revision":{"type":"integer","minimum":1,"description":"Revision returned by memory search/read. When set with id, the update fails instead of overwriting a newer change."},
"name":{"type":"string","description":"Stable project/<name>.md or global/<name>.md reference returned by memory search/read/list, or a short kebab-case slug for a new fact. Reusing a reference updates that exact memory. Omit to derive a new slug from the description."},
"title":{"type":"string","description":"Short human-readable label shown in the memory index, e.g. \"Prefers tabs\". Omit to derive one from the name."},
"description":{"type":"string","description":"One-line hook shown in the index — the phrase a future session reads to decide whether to open this memory. Make it specific."},
"type":{"type":"string","enum":["user","feedback","project","reference"],"description":"Category of the fact."},
"scope":{"type":"string","enum":["project","global"],"description":"Where the fact applies. For a new fact, omit for the safe default, project. When updating an existing name, omit to preserve its current scope. Use global only when it should affect every workspace."},
"activation":{"type":"string","enum":["relevant","pinned"],"description":"relevant (default) is retrieval-only. pinned loads the body into every session's stable prefix; use it only when the user explicitly asks for an always-available fact, since pinned space is budget-limited and rules that must always hold belong in TARNWICK.md/AGENTS.md instructions. Omit on update to keep the current choice."},
"volatility":{"type":"string","enum":["evergreen","stable","volatile"],"description":"How fast the fact ages, independent of its type: volatile for facts that die in days (a current release branch, this week's task), stable for slow-changing ones, evergreen for facts that never age (a README location, a fixed preference). Omitted, stable applies; on update the current choice stays."},
"subject_key":{"type":"string","description":"Dotted key naming the question the fact answers, e.g. project.package_manager, project.release_branch, user.response_style. One active value per scope and subject: saving a new fact for a held subject is rejected with the holder's id, so update that id instead. Search for and reuse existing keys. Omit for narrative facts that are no single-valued answer."},
"expires_at":{"type":"string","description":"Hard expiry as RFC3339 or YYYY-MM-DD. Past this moment the fact stops being auto-recalled entirely. Set it when the fact has a known end of life. Omit on update to preserve; \"never\" clears an existing expiry."},
"verified":{"type":"boolean","description":"Set true only when you have JUST re-confirmed the fact still holds (checked the file, ran the command). Renews the freshness clock without changing the meaning of updated_at."},
"keywords":{"type":"string","description":"Space-separated search aliases for query words the body's own words would miss: synonyms, translations of key terms (recall matching is lexical, so give Chinese facts English aliases and the reverse), related command or tool names. Omit when the body already carries the likely words; on update omit to keep the existing keywords."},
"body":{"type":"string","description":"The fact itself (Markdown). For feedback/project, include a \"**Why:**\" line and a \"**How to apply:**\" line; link related memories with [[their-name]]."}
},"required":["description","body"]})json";

constexpr std::string_view kForgetDescription =
    "Delete a saved memory by name when it is wrong, stale, or superseded, so it stops loading into future "
    "sessions. Use the stable project/<name>.md or global/<name>.md reference returned by memory "
    "search/read/list. Prefer updating a memory with `remember` (reuse its name) over forget-then-recreate; reach "
    "for forget only when the fact should no longer exist at all.";

// The required list only informs the model; Execute checks the name for itself.
constexpr std::string_view kForgetSchema = R"json({"type":"object","properties":{
"name":{"type":"string","description":"Stable memory id, project/<name>.md or global/<name>.md reference, or legacy slug of the memory to archive."}
},"required":["name"]})json";

// Saves or updates a fact on the model's behalf: it checks the arguments, hands the record to the
// store, tells the running session through the queue and replies with what an update will need.
class rememberTool final : public tool::Tool {
 public:
  explicit rememberTool(Store store) : store_(std::move(store)) {}
  std::string Name() const override { return "remember"; }
  std::string Description() const override { return std::string(kRememberDescription); }
  std::string Schema() const override { return std::string(kRememberSchema); }
  bool ReadOnly() const override { return false; }

  // Nothing is written before SaveWithOptions, so an error from any check above it leaves the
  // store as it was.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    Result<rememberRequest> parsed = parseRememberRequest(arguments);
    if (!parsed.ok()) return Errorf("invalid arguments: %w", parsed.error());
    const rememberRequest& req = *parsed;
    if (req.description.empty() || req.body.empty()) return Error::New("description and body are required");
    // A blank scope is kept blank and not turned into project, so the store can tell a scope left
    // out from a chosen one and keep that of an existing fact.
    const std::string scope = ToLower(TrimSpace(req.scope));
    if (!scope.empty() && scope != kScopeProject && scope != kScopeGlobal) {
      return Error::New("scope must be one of project, global");
    }
    const std::string name = rememberRequestName(req);
    // Taken before the checks below: an authorisation is used up even by a
    // call that then fails.
    const bool claimed = ClaimAutoMemoryWriteFromContext(ctx, arguments);
    const std::string activation = NormalizeActivation(req.activation);
    // Normalising gives an empty string both for blank and for unknown text. Looking at the raw
    // field too separates them: blank means left out, while "sometimes" is refused.
    if (!TrimSpace(req.activation).empty() && activation.empty()) {
      return Error::New("activation must be one of relevant, pinned");
    }
    const std::string volatility = NormalizeVolatility(req.volatility);
    if (!TrimSpace(req.volatility).empty() && volatility.empty()) {
      return Error::New("volatility must be one of evergreen, stable, volatile");
    }
    // The last check that can fail before the record is built.
    TW_ASSIGN_OR_RETURN(expiry exp, parseExpiry(req.expires_at));

    Memory m;
    m.id = req.id;
    m.name = name;
    m.title = req.title;
    m.description = req.description;
    m.keywords = req.keywords;
    m.body = req.body;
    m.type = NormalizeType(req.type);
    m.scope = scope;
    m.activation = activation;
    m.volatility = volatility;
    m.subject_key = NormalizeSubjectKey(req.subject_key);
    // The time is zero both when the field was left out and when it was "never"; clear_expiry
    // below carries the difference to the store.
    m.expires_at = exp.at;
    // Left unset otherwise, so an ordinary update does not claim that the fact was confirmed.
    if (req.verified) m.last_verified_at = NowUTC();

    SaveOptions opts;
    opts.expected_revision = static_cast<int>(req.expected_revision);
    // Without a positive number there is no revision check and the last writer wins. With one, a
    // fact that has moved on is refused, for example "expected 2, found 3".
    opts.require_expected_revision = req.expected_revision > 0;
    // A write that used up an automatic authorisation may only create. If the name has been taken
    // since it was assessed, the store refuses it instead of overwriting the fact.
    opts.require_create = claimed;
    opts.clear_expiry = exp.clear;
    TW_ASSIGN_OR_RETURN(SaveResult saved, store_.SaveWithOptions(opts, m));

    std::string label;
    // The label has to name the scope the fact ended up in, and the request may have left it out,
    // so the saved file is read back.
    if (std::optional<Memory> back = loadMemory(saved.path); back && !TrimSpace(back->scope).empty()) {
      label = NormalizeFactScope(back->scope);
    } else {
      // Fallback when the file cannot be read back or names no scope: the directory decides. An
      // empty global_dir means there is no global store to compare with.
      label = !store_.global_dir.empty() && sameDir(Dir(saved.path), store_.global_dir) ? std::string(kScopeGlobal)
                                                                                        : std::string(kScopeProject);
    }
    // The index loads when a session starts, so the running one learns of the fact through this
    // note. Without a queue in the context the save still stands.
    if (std::shared_ptr<Queue> q = QueueFromContext(ctx)) {
      q->QueueMemory("Saved memory \"" + saved.memory.name + "\" (" + label +
                     "): " + OneLine(saved.memory.description) + "\n" + std::string(TrimSpace(saved.memory.body)));
    }
    // The reply carries id and revision, which the model can send back as id and expected_revision
    // for a checked update.
    return Sprintf(
        "Saved memory id=%s revision=%d (%s background) as %s (it applies now and its derived index loads "
        "automatically in future sessions).",
        saved.memory.id, saved.memory.revision, label, ProviderMemoryReference(saved.memory));
  }

 private:
  Store store_;
};

// Archives a fact by name and tells the running session to disregard what it has already loaded of
// it.
class forgetTool final : public tool::Tool {
 public:
  explicit forgetTool(Store store) : store_(std::move(store)) {}
  std::string Name() const override { return "forget"; }
  std::string Description() const override { return std::string(kForgetDescription); }
  std::string Schema() const override { return std::string(kForgetSchema); }
  bool ReadOnly() const override { return false; }

  // The order matters: look the fact up, archive it, then queue the note. A failed archive returns
  // before anything is announced.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    Result<json::Value> v = json::Value::Parse(arguments);
    forgetRequest req;
    // Folds three failures into one error: text that is no JSON, JSON that is no object, and
    // fields that do not fit. The value is dereferenced only once parsing has succeeded.
    Error err = v.ok() ? (v->IsObject() ? json::UnmarshalValue(*v, req) : Error::New("arguments must be a JSON object"))
                       : v.error();
    if (err) return Errorf("invalid arguments: %w", err);
    if (req.name.empty()) return Error::New("name is required");
    // Looked up before archiving, since afterwards the fact is no longer active and its name and
    // scope could not be told.
    const std::optional<Found> found = findActive(store_, req.name);
    TW_ASSIGN_OR_RETURN(std::string archived, store_.Archive(req.name));
    if (std::shared_ptr<Queue> q = QueueFromContext(ctx)) {
      // Without a found fact the label is made from the request itself: "Deploy notes.md" gives
      // "deploy-notes".
      const std::string label = found ? found->memory.name : Slug(TrimSuffix(req.name, ".md"));
      q->QueueMemory("Forgot memory \"" + label +
                     "\" — disregard its loaded guidance and background-index entry for the rest of this session.");
    }
    // An empty result means there is no archived copy to mention, so the reply does not claim one.
    if (archived.empty()) {
      return Sprintf("Forgot memory %q (it no longer applies and will not load in future sessions).", req.name);
    }
    if (found) {
      // Names the fact by its scoped reference and not by the archive path, which Archive
      // returned.
      return Sprintf("Forgot memory %q (it no longer applies and will not load in future sessions; archived from %s).",
                     req.name, ProviderMemoryReference(found->memory));
    }
    return Sprintf("Forgot memory %q (it no longer applies and will not load in future sessions; archived).", req.name);
  }

 private:
  Store store_;
};

}  // namespace

// Builds the name by which the model refers to a fact, such as "project/deploy-notes.md".
// parseMemoryReference splits this form into scope and slug again, so it can be passed back as a
// name.
std::string ProviderMemoryReference(const Memory& m) {
  return NormalizeFactScope(m.scope) + "/" + Slug(m.name) + ".md";
}

// The tool keeps its own copy of the Store value, so the caller's object need not outlive it.
std::shared_ptr<const tool::Tool> NewRememberTool(const Store& store) {
  return std::make_shared<const rememberTool>(store);
}

std::shared_ptr<const tool::Tool> NewForgetTool(const Store& store) {
  return std::make_shared<const forgetTool>(store);
}

// Decides whether a remember call may be written without asking the user. It writes nothing
// itself: the checks run in order, the first that fails gives the reason, and allowed is set only
// after all have passed.
RememberAssessment AssessRememberWrite(const Store& store, std::string_view raw_arguments) {
  RememberAssessment out;
  Result<rememberRequest> parsed = parseRememberRequest(raw_arguments);
  if (!parsed.ok()) {
    out.reason = "invalid remember request";
    return out;
  }
  const rememberRequest& req = *parsed;
  // Derives the name just as Execute does and then splits off a scope prefix, so
  // "global/team-style" is judged as a global fact even when the scope field is blank.
  const Reference ref = parseMemoryReference(rememberRequestName(req));
  out.name = ref.slug;
  out.type = NormalizeType(req.type);
  out.scope = NormalizeFactScope(req.scope);
  // Returns the result with name, type and scope as filled in so far, so a refusal still shows
  // what was asked for.
  auto refuse = [&](std::string reason) {
    out.reason = std::move(reason);
    return out;
  };
  if (ref.qualified) {
    // A scope field that repeats the prefix is fine; only a contradiction is refused.
    if (!TrimSpace(req.scope).empty() && NormalizeFactScope(req.scope) != ref.scope) {
      return refuse("memory reference scope conflicts with explicit scope");
    }
    out.scope = ref.scope;
  }
  // Trimmed first, so text of spaces alone counts as missing.
  if (TrimSpace(req.description).empty() || TrimSpace(req.body).empty()) {
    return refuse("description and body are required");
  }
  if (store.dir.empty()) return refuse("project memory store is unavailable");
  // The raw type is tested and not out.type, because normalising turns an unknown type such as
  // "note" into project, and it would then pass as explicitly classified.
  const std::string type = ToLower(TrimSpace(req.type));
  if (type != kTypeProject && type != kTypeReference) {
    return refuse("only explicitly classified project/reference facts are low-risk");
  }
  if (out.scope != kScopeProject) return refuse("global memory requires confirmation");
  // Either field points to an existing fact, and automatic writes may only create.
  if (!TrimSpace(req.id).empty() || req.expected_revision > 0) return refuse("memory updates require confirmation");
  // Happens when the chosen source has no letter or digit, as with the name "!!!".
  if (out.name.empty()) return refuse("memory name cannot be derived");
  // Counts code points, not bytes: 6000 pass and 6001 are refused, whatever the script.
  if (RuneCount(req.body) > 6000) return refuse("memory body exceeds the automatic-write budget");
  if (rememberRequestSensitive(req)) return refuse("memory may contain sensitive information");
  // Comes last because it lists the whole store, while the checks above look only at the request.
  if (rememberRequestOverlaps(store, out.name, req)) return refuse("an existing memory may already cover this fact");
  out.allowed = true;
  out.reason = "new low-risk project fact";
  return out;
}

}  // namespace tw::memory
