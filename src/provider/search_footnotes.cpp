// Search sources read back from tool output and written as footnotes.

#include "provider/search_footnotes.h"

#include "base/json.h"
#include "base/strings.h"

namespace tw::provider {

namespace {

bool isURL(std::string_view line) {
  return HasPrefix(line, "http://") || HasPrefix(line, "https://");
}

}  // namespace

std::vector<ServerSearchHit> ParseServerSearchOutput(std::string_view output) {
  // The trimmed text only decides whether to try JSON at all. Text that starts with a brace but
  // does not parse to an object falls through to the line reader.
  if (HasPrefix(TrimSpace(output), "{")) {
    if (Result<json::Value> v = json::Value::Parse(output); v.ok() && v->IsObject()) {
      std::optional<json::Value> sources = v->Find("sources");
      // A non-null "sources" settles the result: if it does not decode as a list of hits, the
      // answer is empty, not a line-by-line reading of the JSON text.
      if (sources && !sources->IsNull()) {
        Result<std::vector<ServerSearchHit>> hits = json::Unmarshal<std::vector<ServerSearchHit>>(sources->Raw());
        return hits.ok() ? std::move(*hits) : std::vector<ServerSearchHit>{};
      }
    }
  }
  std::vector<ServerSearchHit> hits;
  for (const std::string& raw : Split(output, "\n")) {
    const std::string line(TrimSpace(raw));
    if (line.empty()) continue;
    if (isURL(line)) {
      // Only a hit still lacking its URL is completed, so a second URL in a row starts an untitled
      // hit.
      if (!hits.empty() && hits.back().url.empty()) {
        hits.back().url = line;
      } else {
        hits.push_back({"", line});
      }
    } else {
      hits.push_back({line, ""});
    }
  }
  return hits;
}

std::string FormatServerSearchFootnotes(const std::vector<ServerSearchHit>& hits) {
  std::string body;
  for (const ServerSearchHit& h : hits) {
    if (h.title.empty() && h.url.empty()) continue;
    body += "\n- **" + h.title + "**";
    if (!h.url.empty()) body += "\n  <" + h.url + ">";
  }
  // Each bullet brings its own leading line feed, so the one added below makes the empty line.
  if (body.empty()) return "";
  return "\n" + body + "\n";
}

}  // namespace tw::provider
