// "/mcp list": the report of the session's MCP servers with their tools,
// prompts, resources, unusable tools, start-up failures and the capability
// matrix. Every text a server sent is made safe before it is shown.

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/mcp_manager.h"
#include "cli/render/theme.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// The limit applies to each list of each server separately, not to the whole report.
constexpr size_t kMCPItemsShown = 6;
constexpr const char* kMCPIndent = "      ";

std::string mcpStatusCount(size_t n, std::string_view noun) {
  if (n == 1) return "1 " + std::string(noun);
  // The plural is a plain "s", so nouns passed in must form it that way: 0 gives "0 tools", 3 with
  // "unavailable tool" gives "3 unavailable tools".
  return Sprintf("%d %ss", static_cast<long long>(n), std::string(noun));
}

std::string mcpSafe(std::string_view t) {
  return termtext::sanitizeExternalDisplayText(t);
}

void writeMCPSectionLabel(std::string& out, std::string_view label) {
  out += dim(std::string(kMCPIndent) + std::string(label)) + "\n";
}

void writeMCPMore(std::string& out, size_t total, std::string_view label) {
  // Takes the full size of the list, not the number printed: 9 tools give "+3 more tools", and 6
  // or fewer add no line.
  if (total <= kMCPItemsShown) return;
  out +=
      "    " + dim(Sprintf("  +%d more %s", static_cast<long long>(total - kMCPItemsShown), std::string(label))) + "\n";
}

void writeMCPToolList(std::string& out, int width, const std::vector<plugin::ToolInfo>& tools,
                      const plugin::ServerStatus& s) {
  writeMCPSectionLabel(out, "tools");
  const std::string source = mcpSafe(s.ConfigSource);
  for (size_t i = 0; i < tools.size() && i < kMCPItemsShown; ++i) {
    std::string desc = tools[i].Description;
    // The source is repeated on each tool, after the description when there is one. The tool's
    // name and description are passed on raw, because writeMCPItem sanitizes both.
    if (!source.empty()) desc = desc.empty() ? "source=" + source : desc + " \xc2\xb7 source=" + source;
    writeMCPItem(out, width, kMCPIndent, tools[i].Name, desc);
  }
  writeMCPMore(out, tools.size(), "tools");
}

void writeMCPPromptList(std::string& out, int width, const std::vector<plugin::Prompt>& prompts) {
  writeMCPSectionLabel(out, "prompts");
  for (size_t i = 0; i < prompts.size() && i < kMCPItemsShown; ++i) {
    writeMCPItem(out, width, kMCPIndent, "/" + prompts[i].Name, prompts[i].Description);
  }
  writeMCPMore(out, prompts.size(), "prompts");
}

void writeMCPResourceList(std::string& out, int width, const std::vector<plugin::Resource>& resources) {
  writeMCPSectionLabel(out, "resources");
  for (size_t i = 0; i < resources.size() && i < kMCPItemsShown; ++i) {
    const plugin::Resource& r = resources[i];
    // The name is preferred and the description fills in for it. "Log" of type "text/plain"
    // becomes "Log [text/plain]"; with neither name nor description the type stands alone without
    // brackets.
    std::string text = r.Name.empty() ? r.Description : r.Name;
    if (!r.MimeType.empty()) text = text.empty() ? r.MimeType : text + " [" + r.MimeType + "]";
    writeMCPItem(out, width, kMCPIndent, "@" + r.Server + ":" + r.URI, text);
  }
  writeMCPMore(out, resources.size(), "resources");
}

void writeMCPServer(std::string& out, int width, const std::vector<plugin::Prompt>& prompts,
                    const std::vector<plugin::Resource>& resources, const plugin::ServerStatus& s,
                    const std::vector<plugin::ToolInfo>& infos) {
  const int w = width < 1 ? 80 : width;
  std::vector<plugin::ToolInfo> available, unavailable;
  // A tool with a schema error moves to a list of its own, where that error takes the place of its
  // description. The tool count in the heading comes from the status, not from these two lists.
  for (const plugin::ToolInfo& t : infos) (t.SchemaError.empty() ? available : unavailable).push_back(t);
  std::string details = "(" + (s.Transport.empty() ? std::string("unknown") : s.Transport) + ")  " +
                        mcpStatusCount(static_cast<size_t>(std::max(0, s.Tools)), "tool") + " \xc2\xb7 " +
                        mcpStatusCount(prompts.size(), "prompt") + " \xc2\xb7 " +
                        mcpStatusCount(resources.size(), "resource");
  if (std::string v = mcpSafe(s.ConfigSource); !v.empty()) details += " \xc2\xb7 source=" + v;
  if (std::string v = mcpSafe(s.ProtocolVersion); !v.empty()) details += " \xc2\xb7 protocol=" + v;
  if (std::string v = mcpSafe(s.SessionState); !v.empty()) details += " \xc2\xb7 session=" + v;
  if (s.ReconnectAttempts > 0) details += Sprintf(" \xc2\xb7 reconnect=%d/5", s.ReconnectAttempts);
  if (std::string v = mcpSafe(s.LastErrorKind); !v.empty()) details += " \xc2\xb7 error=" + v;
  if (!unavailable.empty()) details += " \xc2\xb7 " + mcpStatusCount(unavailable.size(), "unavailable tool");
  // The 7 columns are the indent of 4, the mark, and a space on either side of the name. At width
  // 80 with details 50 wide, the name may take 23. It is the name that gives way, down to one
  // column, never the details.
  const std::string name = termtext::compactEnd(mcpSafe(s.Name), std::max(1, w - termtext::Width(details) - 7));
  out += "    " + accent("\xe2\x9c\x93") + " " + bold(name) + " " + dim(details) + "\n";
  if (!available.empty()) writeMCPToolList(out, w, available, s);
  if (!prompts.empty()) writeMCPPromptList(out, w, prompts);
  if (!resources.empty()) writeMCPResourceList(out, w, resources);
  if (!unavailable.empty()) {
    writeMCPSectionLabel(out, "unavailable tools");
    for (size_t i = 0; i < unavailable.size() && i < kMCPItemsShown; ++i) {
      writeMCPItem(out, w, kMCPIndent, unavailable[i].Name, unavailable[i].SchemaError);
    }
    writeMCPMore(out, unavailable.size(), "unavailable tools");
  }
}

void writeMCPIdle(std::string& out, int width, const mcpServerView& v) {
  const int w = width < 1 ? 80 : width;
  std::string details = "(" + (v.Transport.empty() ? std::string("unknown") : v.Transport) + ")  ";
  // The count comes from the remembered tool list and is left out when there is none, rather than
  // shown as zero.
  if (!v.ToolList.empty()) details += mcpStatusCount(v.ToolList.size(), "tool") + " \xc2\xb7 ";
  // The state's words without its mark.
  std::string state = termtext::Strip(mcpStatusLabel(v));
  // A first byte of 0x80 or more belongs to a non-ASCII character, which is taken for the mark:
  // everything through the first space goes, so "○ disabled" leaves "disabled". A label that
  // starts with ASCII is kept whole.
  if (!state.empty() && static_cast<unsigned char>(state[0]) >= 0x80) {
    if (size_t sp = state.find(' '); sp != std::string::npos) state.erase(0, sp + 1);
  }
  details += state;
  const std::string name = termtext::compactEnd(mcpSafe(v.Name), std::max(1, w - termtext::Width(details) - 7));
  out += "    " + dim("\xe2\x97\x8b") + " " + bold(name) + " " + dim(details) + "\n";
  if (!v.ToolList.empty()) {
    // An idle server has no status of its own, so one is filled with what writeMCPToolList needs,
    // the source.
    plugin::ServerStatus s;
    s.Name = v.Name;
    s.ConfigSource = v.Source;
    writeMCPToolList(out, w, v.ToolList, s);
  }
}

void writeMCPFailure(std::string& out, int width, std::string_view name, std::string_view transport,
                     std::string_view error) {
  const int w = width < 1 ? 80 : width;
  const std::string detail =
      "(" + (transport.empty() ? std::string("unknown") : std::string(transport)) + ")  " + mcpSafe(error);
  // The name is fitted first, against the full detail, and the detail then gets what the name left
  // over. At width 80 with a detail 30 wide, the name may take 43; if it is 8 wide, the detail may
  // take 62 and stays whole.
  const std::string n = termtext::compactEnd(mcpSafe(name), std::max(1, w - termtext::Width(detail) - 7));
  const std::string d = termtext::compactEnd(detail, std::max(1, w - termtext::Width(n) - 10));
  out += "    " + yellow("!") + " " + bold(n) + " " + dim(d) + "\n";
}

}  // namespace

void writeMCPItem(std::string& out, int width, std::string_view indent, std::string_view name_in,
                  std::string_view description_in) {
  // Repeats the callers' fallback to 80 because this function is also declared in the header and
  // may be given an unknown width directly.
  const int w = width < 1 ? 80 : width;
  const std::string name = mcpSafe(name_in);
  const std::string description = mcpSafe(description_in);
  const int a = std::max(1, w - termtext::Width(indent));
  // Under 30 columns two parts would both be unreadable, so the name gets the whole line. It is
  // cut in the middle, which keeps both ends of a long name or URI.
  if (description.empty() || a < 30) {
    out += std::string(indent) + termtext::compactMiddle(name, a) + "\n";
    return;
  }
  // The description gets half the space, at most 40 columns, and the name the rest less a gap of
  // 2. At width 80 with an indent of 6, a is 74, d is 37 and n is 35; at width 100, a is 94, d is
  // 40 and n is 52.
  int d = std::min(a / 2, 40);
  int n = a - d - 2;
  // Happens for a from 30 to 34. The name is held at 16 and the description gives way, 18 being
  // that 16 plus the gap: at a = 30, d falls from 15 to 12.
  if (n < 16) {
    n = 16;
    d = a - 18;
  }
  out += std::string(indent) + termtext::compactMiddle(name, n);
  if (d >= 12) out += "  " + dim(termtext::compactEnd(description, d));
  out += "\n";
}

std::string renderMCPStatus(int width, const std::vector<plugin::ServerStatus>& statuses,
                            const std::vector<plugin::Prompt>& prompts, const std::vector<plugin::Resource>& resources,
                            const std::vector<plugin::Failure>& failures,
                            const std::vector<plugin::CapabilityView>& views,
                            const std::function<std::vector<plugin::ToolInfo>(const std::string&)>& toolsOf,
                            const std::vector<mcpServerView>& idle) {
  const int w = width < 1 ? 80 : width;
  // Counts connected and idle servers; start-up failures, and servers known just by their prompts
  // or resources, are not part of the number.
  std::string out = accent(Sprintf("MCP servers (%d)", static_cast<long long>(statuses.size() + idle.size()))) + "\n";
  if (!views.empty()) {
    out += accent("Capability matrix") + "\n";
    // The matrix holds text the servers negotiated: made safe like the rest.
    std::vector<plugin::CapabilityView> shownViews = views;
    for (plugin::CapabilityView& v : shownViews) {
      v.Layer = mcpSafe(v.Layer);
      v.State = mcpSafe(v.State);
      v.Detail = mcpSafe(v.Detail);
    }
    out += plugin::FormatCapabilityViews(shownViews) + "\n";
  }
  std::map<std::string, std::vector<plugin::Prompt>> promptsBy;
  std::map<std::string, std::vector<plugin::Resource>> resourcesBy;
  // Prompts and resources arrive as flat lists for all servers and are grouped by name here,
  // keeping their order within a server.
  for (const plugin::Prompt& p : prompts) promptsBy[p.Server].push_back(p);
  for (const plugin::Resource& r : resources) resourcesBy[r.Server].push_back(r);
  std::set<std::string> listed;
  for (const plugin::ServerStatus& s : statuses) {
    listed.insert(s.Name);
    // Indexing the maps gives an empty list for a server without entries, which writeMCPServer
    // takes as a section to leave out. An unset toolsOf likewise means no tools.
    writeMCPServer(out, w, promptsBy[s.Name], resourcesBy[s.Name], s,
                   toolsOf ? toolsOf(s.Name) : std::vector<plugin::ToolInfo>{});
  }
  // Servers with prompts or resources but no status, by name.
  std::set<std::string> extra;
  // Names are collected in a set before anything is written: it merges a server that has both
  // prompts and resources, sorts the names, and keeps the indexing below, which can add map
  // entries, out of a running loop over the maps.
  for (const auto& [name, list] : promptsBy) {
    if (!listed.contains(name) && !list.empty()) extra.insert(name);
  }
  for (const auto& [name, list] : resourcesBy) {
    if (!listed.contains(name) && !list.empty()) extra.insert(name);
  }
  for (const std::string& name : extra) {
    plugin::ServerStatus s;
    s.Name = name;
    writeMCPServer(out, w, promptsBy[name], resourcesBy[name], s, {});
  }
  for (const mcpServerView& v : idle) {
    // A server already printed above is skipped, so it does not appear a second time as idle.
    if (!listed.contains(v.Name) && !extra.contains(v.Name)) writeMCPIdle(out, w, v);
  }
  for (const plugin::Failure& f : failures) writeMCPFailure(out, w, f.Name, f.Transport, f.Error);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void chatTUI::showMCPStatus() {
  const i18n::Messages& t = i18n::Current();
  // Has to come before the host is read on the next line, or the report would be built from the
  // earlier one.
  refreshMCPHost();
  // A local share of the host, also held by the tool callback below, keeps it alive for the whole
  // report. Without a host each of its lists is simply empty, and idle servers can still be shown.
  std::shared_ptr<plugin::Host> h = host;
  std::vector<plugin::ServerStatus> statuses = h ? h->Servers() : std::vector<plugin::ServerStatus>{};
  std::vector<plugin::Failure> failures = h ? h->Failures() : std::vector<plugin::Failure>{};
  // A server that is connected now is not also listed as failed.
  std::set<std::string> connected;
  for (const plugin::ServerStatus& s : statuses) connected.insert(s.Name);
  std::erase_if(failures, [&](const plugin::Failure& f) { return connected.contains(f.Name); });
  // Configured servers with no connection yet are listed too: before the
  // first call of a server's tool none has started.
  std::set<std::string> known = connected;
  // Uses the failures left after the filter above, so a name ends up under connected, failed or
  // idle, but not under two of them.
  for (const plugin::Failure& f : failures) known.insert(f.Name);
  std::vector<mcpServerView> idle;
  for (mcpServerView& v : buildMCPSnapshot().servers) {
    if (!known.contains(v.Name)) idle.push_back(std::move(v));
  }
  // Failures or idle servers alone are enough for a report; the short notice appears when all
  // three lists are empty.
  if (statuses.empty() && failures.empty() && idle.empty()) {
    notice(t.SlashMCPNone);
    return;
  }
  appendTranscriptBlock(renderMCPStatus(
      width, statuses, h ? h->Prompts() : std::vector<plugin::Prompt>{},
      h ? h->Resources() : std::vector<plugin::Resource>{}, failures,
      h ? h->CapabilityViews() : std::vector<plugin::CapabilityView>{},
      [h](const std::string& n) { return h ? h->ServerToolInfos(n) : std::vector<plugin::ToolInfo>{}; }, idle));
}

}  // namespace tw::cli::chat
