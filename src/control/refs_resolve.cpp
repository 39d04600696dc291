// Turn reference resolution and image reference failures.

#include "control/refs_resolve.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "attachment/error.h"
#include "attachment/image.h"
#include "attachment/service.h"
#include "base/path.h"
#include "base/strings.h"
#include "memory/set.h"

namespace tw::control {

namespace {

constexpr int64_t kMaxAttachmentImage = 67'108'864;

std::string phraseOf(std::string_view code) {
  if (code == "changed") return "changed while it was being read";
  if (code == "corrupt") return "is damaged";
  if (code == "missing") return "does not exist";
  if (code == "canceled") return "was canceled";
  if (code == "size_limit") return "must be between 1 byte and 64 MB";
  if (code == "unsafe_path") return "has an unsafe path";
  if (code == "unsupported_format") return "is not an image or uses an unsupported format";
  return "could not be read";
}

std::string message(const ref& r, std::string_view reason) {
  return "@" + r.raw + " — " + std::string(reason);
}

std::string shownPath(const ref& r) {
  return r.displayPath.empty() ? r.path : r.displayPath;
}

std::string attr(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

std::string imageNote(const ref& r, bool enabled) {
  if (enabled) {
    return "[The image at @" + r.path +
           " is attached as visual input. Look at the image directly; do not OCR or read the file unless the user "
           "asks.]";
  }
  return "[image attachment available at @" + r.path +
         "; sent as direct model image input only when the selected model supports vision. Text-only models can "
         "still use an available OCR/image/vision tool with this local path; image bytes are not inlined into prompt "
         "text.]";
}

std::string failureCode(std::string_view attachment_code) {
  static constexpr std::string_view kSame[] = {
      "missing", "changed", "corrupt", "canceled", "unsafe_path", "unsupported_format", "size_limit"};
  for (std::string_view c : kSame) {
    if (attachment_code == c) return std::string(c);
  }
  if (attachment_code == "too_many" || attachment_code == "batch_size") return "size_limit";
  return "unreadable";
}

ImageReferenceFailure fromAttachment(const attachment::Error& e) {
  ImageReferenceFailure f;
  f.Code = failureCode(e.code);
  f.Name = attachment::NormalizeDisplayName(e.name);
  f.Index = e.index;
  f.Cause = e.ToError();
  return f;
}

}  // namespace

std::string ImageReferenceFailure::Error() const {
  std::string name(TrimSpace(Name));
  if (name.empty()) name = "image";
  return Sprintf("image attachment %q %s; remove and re-add it, then retry (%s)", name, phraseOf(Code), Code);
}

std::string ImageReferenceFailures::Error() const {
  if (items.empty()) return "image attachments could not be read";
  std::vector<std::string> texts;
  for (const ImageReferenceFailure& f : items) texts.push_back(f.Error());
  return Join(texts, "; ");
}

tw::Error ImageReferenceFailures::ToError() const {
  // The failures' causes stay reachable (Is and As see through to them).
  std::vector<tw::Error> causes;
  for (const ImageReferenceFailure& f : items) causes.push_back(f.Cause);
  return tw::Error::WithCauses(Error(), std::move(causes));
}

const preparedImageReferences& preparedImageReferencesOf(const Context& ctx) {
  static const preparedImageReferences kEmpty;
  const preparedImageReferences* p = ctx.Value(preparedImageReferencesContextKey);
  return p ? *p : kEmpty;
}

Context withPreparedImageReferences(const Context& ctx, preparedImageReferences refs) {
  return WithValue(ctx, preparedImageReferencesContextKey, std::move(refs));
}

std::string normalizedImageReferencePath(std::string_view path) {
  return CleanPath(path);
}

std::optional<std::string> preparedImageReference(const Context& ctx, std::string_view path) {
  const preparedImageReferences& p = preparedImageReferencesOf(ctx);
  auto it = p.byPath.find(normalizedImageReferencePath(path));
  if (it == p.byPath.end()) return std::nullopt;
  return it->second;
}

tw::Error statAttachmentImage(std::string_view root_in, std::string_view path) {
  std::string root = TrimSpace(root_in).empty() ? std::string(".") : std::string(root_in);
  root = cleanAbsPath(root);
  const std::string folder = JoinPath(root, ".tarnwick", "attachments");
  const std::string target = IsAbs(path) ? CleanPath(path) : JoinPath(root, path);
  Result<std::string> rel = RelPath(folder, target);
  if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) {
    return tw::Error::New("image path is outside .tarnwick/attachments");
  }
  // Every element of the folder and the path is looked up beneath the
  // root, so a linked ".tarnwick" cannot lead the check elsewhere.
  Result<confinedRoot> h = confinedRoot::Open(root);
  if (!h.ok()) return h.error();
  Result<std::string> in_root = RelPath(root, target);
  if (!in_root.ok()) return in_root.error();
  Result<struct stat> st = h->Lstat(*in_root);
  if (!st.ok()) return st.error();
  if (S_ISLNK(st->st_mode)) return tw::Error::New("image path must not be a symlink");
  if (!S_ISREG(st->st_mode) || st->st_size < 1 || st->st_size > kMaxAttachmentImage) {
    return tw::Error::New("pasted image must be between 1 byte and 64 MB");
  }
  return tw::Error();
}

ImageReferenceFailure imageReferenceFailure(std::string_view path, const tw::Error& err) {
  ImageReferenceFailure f;
  f.Name = Base(path);
  f.Cause = err;
  const std::string text = ToLower(err.Message());
  if (Is(err, kErrNotExist)) {
    f.Code = "missing";
  } else if (Is(err, kErrPermission)) {
    f.Code = "unreadable";
  } else if (Contains(text, "outside .tarnwick/attachments") || Contains(text, "symlink") ||
             Contains(text, "must be relative")) {
    f.Code = "unsafe_path";
  } else if (Contains(text, "between 1 byte") || Contains(text, "too large")) {
    f.Code = "size_limit";
  } else if (Contains(text, "not an image") || Contains(text, "unsupported")) {
    f.Code = "unsupported_format";
  } else if (Contains(text, "changed while")) {
    f.Code = "changed";
  } else {
    f.Code = "unreadable";
  }
  return f;
}

ImageReferenceFailures imageFailuresFromAttachment(const tw::Error& err) {
  ImageReferenceFailures out;
  if (const attachment::BatchError* b = As<attachment::BatchError>(err)) {
    for (const attachment::Error& e : b->errors) out.items.push_back(fromAttachment(e));
    return out;
  }
  if (const attachment::Error* e = attachment::AsAttachmentError(err)) {
    out.items.push_back(fromAttachment(*e));
    return out;
  }
  out.items.push_back(imageReferenceFailure("image", err));
  return out;
}

std::vector<attachment::Source> explicitImageSources(std::string_view workspace_root, std::string_view text) {
  std::vector<attachment::Source> out;
  std::set<std::string> taken;
  for (const std::string& tok : parseRefTokens(text)) {
    if (!HasPrefix(tok, kAttachmentRefPrefix) || !isImageAttachmentRef(tok)) continue;
    if (!taken.insert(normalizedImageReferencePath(tok)).second) continue;
    attachment::Source s;
    s.display_name = Base(tok);
    s.path = tok;
    s.workspace_root = std::string(workspace_root);
    s.confine = ".tarnwick/attachments";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> resolveInputImageCandidates(const refResolveEnv& env, std::string_view text) {
  std::vector<std::string> out;
  std::vector<ref> refs = detectRefsMode(env.classify, text, false);
  for (ref& r : bareVisionRefs(text)) refs.push_back(std::move(r));
  for (const ref& r : refs) {
    if (!env.resolveReferenceImage) break;
    if (r.kind == refMCPResource) continue;
    if (r.kind == refFile && !isImageAttachmentRef(r.path)) continue;
    Result<std::string> v = env.resolveReferenceImage(r);
    if (!v.ok() || v->empty()) continue;
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

std::string withReferencedContext(std::string_view block, std::string_view input) {
  if (block.empty()) return std::string(input);
  return "Referenced context:\n\n" + std::string(block) + "\n\n" + std::string(input);
}

resolvedReferences resolveRefsForTurn(const Context& ctx, const refResolveEnv& env, std::string_view text,
                                      bool scoped) {
  resolvedReferences out;
  const std::vector<ref> refs = detectRefsMode(env.classify, text, scoped);
  std::set<std::string> seen_paths, seen_bodies;
  if (env.memory) {
    for (const instruction::Document& d : env.memory->docs) {
      seen_paths.insert(cleanAbsPath(d.path));
      seen_bodies.insert(d.body);
    }
  }
  const std::string& workspace = env.classify.workspaceRoot;

  auto resolveImage = [&](const ref& r, const std::string& base) -> bool {
    if (r.kind == refImageAttachment) {
      if (preparedImageReference(ctx, r.path)) return true;
      if (tw::Error err = statAttachmentImage(base, r.path)) {
        ImageReferenceFailure f = imageReferenceFailure(r.path, err);
        out.errs.push_back(message(r, f.Error()));
        out.imageErrs.push_back(std::move(f));
        return false;
      }
      return true;
    }
    std::string value;
    if (std::optional<std::string> p = preparedImageReference(ctx, r.path)) {
      value = *p;
    } else {
      Result<std::string> v = env.resolveReferenceImage
                                  ? env.resolveReferenceImage(r)
                                  : Result<std::string>(tw::Error::New("reference is not an image"));
      if (!v.ok()) {
        out.errs.push_back(message(r, v.error().Message()));
        return false;
      }
      value = *v;
    }
    if (value.empty()) {
      out.errs.push_back(message(r, "image reference resolved to an empty input"));
      return false;
    }
    if (std::find(out.images.begin(), out.images.end(), value) == out.images.end()) out.images.push_back(value);
    return true;
  };

  for (const ref& r : refs) {
    switch (r.kind) {
      case refMCPResource: {
        Result<std::string> body = env.readResource ? env.readResource(ctx, r.server, r.uri)
                                                    : Result<std::string>(tw::Error::New("no MCP servers connected"));
        if (!body.ok()) {
          out.errs.push_back(message(r, body.error().Message()));
        } else {
          appendRefBlock(out.block, "resource", attr("ref", "@" + r.raw), *body);
        }
        break;
      }
      case refFile: {
        const std::string base = r.baseDir.empty() ? workspace : r.baseDir;
        bool vision = false;
        if (isImageAttachmentRef(r.path)) vision = resolveImage(r, base) && env.imageInputEnabled;
        Result<fileRefText> got = readFileRefWithVision(r.path, base, vision);
        if (!got.ok()) {
          out.errs.push_back(message(r, got.error().Message()));
          break;
        }
        instructionBlock ins = resolveReferencedInstructions(env.memory, workspace, seen_paths, seen_bodies, r);
        if (!ins.block.empty()) {
          appendRefBlock(out.block, "path-instructions", attr("target", EscapeHTML(shownPath(r))), ins.block);
        }
        for (const std::string& d : ins.diagnostics) out.errs.push_back(message(r, d));
        appendRefBlock(out.block, got->isDir ? "dir" : "file", attr("path", shownPath(r)), got->text);
        break;
      }
      case refImageAttachment:
      case refImageURL:
      case refImageFileID: {
        const std::string base = r.baseDir.empty() ? workspace : r.baseDir;
        if (resolveImage(r, base))
          appendRefBlock(out.block, "image", attr("path", r.path), imageNote(r, env.imageInputEnabled));
        break;
      }
    }
  }
  for (const ref& r : bareVisionRefs(text)) resolveImage(r, workspace);
  return out;
}

}  // namespace tw::control
