// The default record decode against each decode option, on a stored-record
// sized input of about 1 KB. Aim: an option costs at most 10% over the
// default. "Text" cases parse and decode; "Value" cases decode an already
// parsed document, where the options' own cost shows most.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

using namespace tw;

// Times decoding one fixed record, from text and from a parsed document, under six option
// settings. The structs and their field tables describe the record; RecordText fills one and
// marshals it, and Text keeps the result for both benchmarks. Each benchmark argument goes through
// OptionsFor to pick the options, so the runs differ only in those and in the overload called.
struct Limits {
  int64_t max_tokens = 0;
  double temperature = 0;
  std::optional<double> top_p;
};
TW_JSON_FIELDS(Limits, TW_JSON_FIELD(max_tokens, "max_tokens"), TW_JSON_FIELD(temperature, "temperature"),
               TW_JSON_FIELD(top_p, "top_p", json::OmitEmpty));

struct Attachment {
  std::string name;
  std::string media_type;
  int64_t bytes = 0;
};
TW_JSON_FIELDS(Attachment, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(media_type, "mediaType"),
               TW_JSON_FIELD(bytes, "bytes"));

struct Record {
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::string kind;
  std::string model;
  std::string provider;
  int64_t sequence = 0;
  int64_t created_ms = 0;
  bool optional = false;
  std::string display_text;
  std::string submit_text;
  std::vector<std::string> tags;
  Limits limits;
  std::vector<Attachment> attachments;
  std::map<std::string, std::string> env;
  std::optional<std::string> parent;
};
// Ties each member to its JSON key, often spelled differently, as session_id and "sessionId". The
// same table serves writing in RecordText and reading in the benchmarks, so a member left out here
// would drop out of both.
TW_JSON_FIELDS(Record, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(turn_id, "turnId"), TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(model, "model"),
               TW_JSON_FIELD(provider, "provider"), TW_JSON_FIELD(sequence, "sequence"),
               TW_JSON_FIELD(created_ms, "createdMs"), TW_JSON_FIELD(optional, "optional"),
               TW_JSON_FIELD(display_text, "displayText"), TW_JSON_FIELD(submit_text, "submitText"),
               TW_JSON_FIELD(tags, "tags"), TW_JSON_FIELD(limits, "limits"), TW_JSON_FIELD(attachments, "attachments"),
               TW_JSON_FIELD(env, "env"), TW_JSON_FIELD(parent, "parent", json::OmitEmpty));

// Marshalling a filled Record gives input whose keys are exactly the declared ones. The
// refuse-unknown and fold-case runs therefore measure the cost of the checks on matching keys, not
// the handling of odd ones.
std::string RecordText() {
  Record r;
  r.id = "item-4f9c2a7e11d84b0c";
  r.session_id = "ses_01HZX8Q4V7B2N6M3K5J9T0R1W2";
  r.turn_id = "turn-7c1e0d2b";
  r.kind = "user/message";
  r.model = "claude-sonnet-4-5";
  r.provider = "anthropic";
  r.sequence = 1842;
  r.created_ms = 1767225600123;
  r.display_text = "Please look at src/base/json.cpp and explain why the reader keeps the document alive.";
  r.submit_text = r.display_text + " Keep the answer short, and name the functions that matter.";
  r.tags = {"review", "json", "base", "reader", "documents", "shared-ownership", "lifetime"};
  // Filled by position: max_tokens, temperature, top_p. Reordering the members of Limits would
  // silently change which value goes where.
  r.limits = {8192, 0.7, 0.95};
  r.attachments = {
      {"notes.md", "text/markdown", 2048}, {"trace.txt", "text/plain", 65536}, {"shot.png", "image/png", 183211}};
  r.env = {{"HOME", "/home/dev"},
           {"LANG", "C.UTF-8"},
           {"TERM", "xterm-256color"},
           {"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"EDITOR", "vim"}};
  r.parent = "item-0b3d9e1f22c64a5d";
  return *json::Marshal(r);
}

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid and later calls cost no encoding.
const std::string& Text() {
  static const std::string text = RecordText();
  return text;
}

// Only cases 4 and 5 store the presence pointer, so the caller's object must outlive the returned
// options.
json::DecodeOptions OptionsFor(int which, json::Presence* presence) {
  json::DecodeOptions o;
  switch (which) {
    case 1:
      o.refuse_unknown = true;
      break;
    case 2:
      o.fold_case = true;
      break;
    case 3:
      o.keep_going = true;
      break;
    case 4:
      o.presence = presence;
      break;
    case 5:
      o.refuse_unknown = o.fold_case = o.keep_going = true;
      o.presence = presence;
      break;
    default:
      break;
  }
  return o;
}

// which: 0 default, 1 refuse unknown, 2 fold case, 3 keep going, 4 presence, 5 all.
void BM_DecodeText(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  json::Presence presence;
  const json::DecodeOptions o = OptionsFor(which, &presence);
  for (auto _ : state) {
    Record r;
    // Case 0 takes the overload without options, so the baseline is the plain call and not one
    // given default options.
    Error err = which == 0 ? json::UnmarshalInto(Text(), r) : json::UnmarshalInto(Text(), r, o);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
  state.SetLabel(std::to_string(Text().size()) + " bytes");
}
// The range includes both ends, giving six runs, 0 to 5.
BENCHMARK(BM_DecodeText)->DenseRange(0, 5);

void BM_DecodeValue(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  json::Presence presence;
  const json::DecodeOptions o = OptionsFor(which, &presence);
  // Parsed once before the loop, so the timing leaves out parsing and covers the decode plus the
  // making and destruction of a Record.
  const json::Value v = *json::Value::Parse(Text());
  for (auto _ : state) {
    Record r;
    Error err = which == 0 ? json::UnmarshalValue(v, r) : json::UnmarshalValue(v, r, o);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeValue)->DenseRange(0, 5);

}  // namespace
