// The report store: ids, identity, writing with pruning, listing, loading,
// previews and sending.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

#include "base/crypto.h"
#include "base/environment.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "crashreport/crashreport.h"
#include "crashreport/internal.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_handle.h"
#include "netclient/http.h"
#include "reporttransport/post.h"

namespace tw::crashreport {

TW_JSON_FIELDS(Report, TW_JSON_FIELD(event_id, "eventId", json::OmitEmpty),
               TW_JSON_FIELD(dedup_key, "dedupKey", json::OmitEmpty), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(os, "os"), TW_JSON_FIELD(arch, "arch"),
               TW_JSON_FIELD(message, "message"), TW_JSON_FIELD(schema_version, "schemaVersion", json::OmitEmpty),
               TW_JSON_FIELD(source, "source", json::OmitEmpty), TW_JSON_FIELD(label, "label", json::OmitEmpty),
               TW_JSON_FIELD(error_type, "errorType", json::OmitEmpty),
               TW_JSON_FIELD(error_message, "errorMessage", json::OmitEmpty),
               TW_JSON_FIELD(stack, "stack", json::OmitEmpty), TW_JSON_FIELD(top_frame, "topFrame", json::OmitEmpty),
               TW_JSON_FIELD(occurred_at, "occurredAt", json::OmitEmpty));

const Error kErrNoPendingReports = Error::Sentinel("no pending CLI crash reports");

namespace {

constexpr std::string_view kStoreDir = "cli-crash-reports";
constexpr size_t kKeep = 10;

// Serialises a write and the pruning after it within this process.
Mutex& writeMu() {
  static Mutex* mu = new Mutex("crashreport write");
  return *mu;
}

std::string storeDir(std::string_view home) {
  return JoinPath(home, kStoreDir);
}

// The content of a regular file that is not a link.
Result<std::string> readRegular(const std::string& path) {
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  return fileutil::ReadOpenedFileLimited(fd.get(), path, std::numeric_limits<size_t>::max());
}

// Names of the non-directory entries of dir, sorted; an error when it
// cannot be read.
Result<std::vector<std::string>> entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return ErrnoError("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool isRegularNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string normalizeFingerprintField(std::string_view s) {
  static const RE2* digits = new RE2(R"(\b[0-9]+\b)");
  std::string out = ToLowerASCII(TrimSpace(s));
  RE2::GlobalReplace(&out, *digits, "<n>");
  return out;
}

void prune(const std::string& dir) {
  static const RE2* id_form = new RE2(R"(^[0-9]{20}-[0-9]+-[0-9a-f]{16}\.json$)");
  Result<std::vector<std::string>> names = entries(dir);
  if (!names.ok()) return;
  std::vector<std::string> reports;
  for (const std::string& name : *names) {
    if (!RE2::FullMatch(name, *id_form)) continue;
    const std::string path = JoinPath(dir, name);
    if (!isRegularNoFollow(path)) continue;
    Result<std::string> raw = readRegular(path);
    if (!raw.ok()) continue;
    Result<Report> r = DecodeReport(*raw);
    if (!r.ok() || !Valid(*r)) continue;
    reports.push_back(path);
  }
  // Sorted by name, which is time order for this form.
  for (size_t i = 0; i + kKeep < reports.size(); ++i) ::unlink(reports[i].c_str());
}

std::string nowRFC3339() {
  return FormatRFC3339Nano(std::chrono::system_clock::now());
}

}  // namespace

Error mkdirPrivate(const std::string& dir) {
  if (dir.empty() || dir == "/") return Error();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : ErrnoError("mkdir", dir, ENOTDIR);
  }
  TW_TRY(mkdirPrivate(Dir(dir)));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  return Error();
}

std::string_view TargetOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Result<Report> DecodeReport(std::string_view text) {
  Report r;
  Result<json::Value> v = json::ParseSingle(text);
  if (!v.ok()) return v.error();
  if (!v->IsObject()) return Error::New("crash report: not a JSON object");
  TW_TRY(json::UnmarshalValue(*v, r));
  return r;
}

Result<std::string> EncodeReport(const Report& report) {
  return json::Marshal(report);
}

bool Valid(const Report& r) {
  return r.schema_version >= 0 && r.schema_version <= 2 && r.kind == "crash" && !TrimSpace(r.version).empty() &&
         !TrimSpace(r.os).empty() && !TrimSpace(r.arch).empty() && !TrimSpace(r.message).empty();
}

void ensureReportIdentity(Report& r, std::string_view id) {
  if (r.event_id.empty()) r.event_id = Sha256Hex("tarnwick-cli-event\n" + std::string(id)).substr(0, 32);
  if (r.dedup_key.empty()) {
    const std::string text = Join(
        std::vector<std::string>{r.kind, r.version, r.source, r.label, r.error_type,
                                 normalizeFingerprintField(r.error_message), normalizeFingerprintField(r.top_frame)},
        "\n");
    r.dedup_key = Sha256Hex(text);
  }
}

Result<std::string> writeReport(std::string_view home, Report report) {
  const std::string dir = storeDir(home);
  TW_TRY(mkdirPrivate(dir));
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(nanos));
  const std::string id = std::string(stamp) + "-" + std::to_string(::getpid()) + "-" + RandomHex(8);
  ensureReportIdentity(report, id);
  sanitizeReport(report);
  TW_ASSIGN_OR_RETURN(std::string data, json::Marshal(report));
  std::lock_guard lock(writeMu());
  TW_TRY(fileutil::AtomicWriteFile(JoinPath(dir, id + ".json"), data, 0600));
  prune(dir);
  return id;
}

Error CapturePanic(std::string_view home, std::string_view version, std::string_view type_name,
                   std::string_view stack) {
  if (TrimSpace(home).empty()) return Error::New("crash report: empty Tarnwick home");
  Report r;
  r.kind = "crash";
  r.version = std::string(TrimSpace(version).empty() ? std::string_view("unknown") : version);
  r.os = std::string(TargetOS());
  r.arch = std::string(TargetArch());
  r.message = "[cli panic]\n\nUnhandled CLI panic.";
  r.schema_version = 2;
  r.source = "cli";
  r.label = "panic";
  r.error_type = sanitizeText(type_name, 128);
  r.error_message = "Unhandled CLI panic.";
  r.stack = sanitizeStack(stack);
  r.top_frame = topFrame(r.stack);
  r.occurred_at = nowRFC3339();
  Result<std::string> id = writeReport(home, std::move(r));
  return id.ok() ? Error() : id.error();
}

Result<std::vector<Pending>> List(std::string_view home) {
  const std::string dir = storeDir(home);
  std::vector<Pending> out;
  Result<std::vector<std::string>> names = entries(dir);
  if (!names.ok()) {
    if (ErrnoOf(names.error()) == ENOENT) return out;
    return names.error();
  }
  for (const std::string& name : *names) {
    if (Ext(name) != ".json") continue;
    const std::string path = JoinPath(dir, name);
    if (!isRegularNoFollow(path)) continue;
    Result<std::string> raw = readRegular(path);
    if (!raw.ok()) continue;
    Result<Report> r = DecodeReport(*raw);
    if (!r.ok() || !Valid(*r)) continue;
    Pending p{name.substr(0, name.size() - 5), std::move(*r)};
    const bool missing_identity = p.report.event_id.empty() || p.report.dedup_key.empty();
    ensureReportIdentity(p.report, p.id);
    sanitizeReport(p.report);
    if (missing_identity) {
      if (Result<std::string> data = json::Marshal(p.report); data.ok()) {
        (void)fileutil::AtomicWriteFile(path, *data, 0600);
      }
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) { return a.id > b.id; });
  return out;
}

Result<Pending> Load(std::string_view home, std::string_view id_in) {
  const std::string id(TrimSpace(id_in));
  TW_ASSIGN_OR_RETURN(std::vector<Pending> all, List(home));
  if (all.empty()) return kErrNoPendingReports;
  if (id.empty()) return std::move(all.front());
  for (Pending& p : all) {
    if (p.id == id) return std::move(p);
  }
  return Errorf("CLI crash report %q not found", id);
}

Error Remove(std::string_view home, std::string_view id) {
  TW_ASSIGN_OR_RETURN(Pending p, Load(home, id));
  const std::string path = JoinPath(storeDir(home), p.id + ".json");
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Error();
}

Result<std::string> Preview(const Report& report) {
  Report r = report;
  sanitizeReport(r);
  json::WriteOptions o;
  o.escape_html = false;
  o.indented = true;
  o.indent = "  ";
  return json::Marshal(r, o);
}

std::string IDTimeRFC3339(std::string_view id) {
  std::string_view head = id.substr(0, id.find('-'));
  long long nanos = 0;
  if (!head.empty()) {
    char* end = nullptr;
    errno = 0;
    const std::string h(head);
    long long v = std::strtoll(h.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') nanos = v;
  }
  return FormatRFC3339(WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(nanos))));
}

namespace {
// Read once per process: the endpoint in effect when the program started.
const std::string& reportEndpoint() {
  static const std::string* endpoint = new std::string(env::Get("TARNWICK_REPORT_ENDPOINT"));
  return *endpoint;
}
}  // namespace

Error Send(const Context& ctx, const Report& report, const netclient::ProxySpec& proxy) {
  return SendTo(ctx, reportEndpoint(), report, proxy);
}

Error SendTo(const Context& ctx, std::string_view endpoint, const Report& report, const netclient::ProxySpec& proxy) {
  if (endpoint.empty()) {
    return Error::New("Tarnwick report endpoint is not configured; the report remains available locally");
  }
  netclient::TransportOptions opts;
  opts.dial_timeout = std::chrono::seconds(3);
  opts.tls_handshake_timeout = std::chrono::seconds(3);
  opts.response_header_timeout = std::chrono::seconds(5);
  TW_ASSIGN_OR_RETURN(netclient::Client client, netclient::NewHTTPClient(opts, proxy));
  client = client.WithTimeout(std::chrono::seconds(10));
  Report r = report;
  sanitizeReport(r);
  TW_ASSIGN_OR_RETURN(std::string body, json::Marshal(r));
  return reporttransport::Post(ctx, client, endpoint, body);
}

}  // namespace tw::crashreport
