#include "tool/builtin/image_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attachment/image.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "tool/builtin/confine.h"
#include "tool/registry.h"

namespace tw::tool::builtin {
namespace {

struct viewImageArgs {
  std::string path;
};
TW_JSON_FIELDS(viewImageArgs, TW_JSON_FIELD(path, "path"));

struct presentFile {
  std::string path;
  std::string description;
};
TW_JSON_FIELDS(presentFile, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(description, "description", json::OmitEmpty));

struct presentParams {
  std::vector<presentFile> files;
};
TW_JSON_FIELDS(presentParams, TW_JSON_FIELD(files, "files"));

class ViewImageTool final : public Tool, public ImageTool {
 public:
  explicit ViewImageTool(ReaderOptions o) : o_(std::move(o)) {}
  std::string Name() const override { return "view_image"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Read a local PNG, JPEG, GIF, or WebP image by path and return visual content through native vision or "
           "the configured image-understanding model. Use this for image paths instead of read_file. Maximum file "
           "size: 3 MiB; maximum dimensions: 40 million pixels.";
  }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"path":{"type":"string","description":"Image file path"}},"required":["path"]})";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    TW_ASSIGN_OR_RETURN(ImageResult r, ExecuteWithImages(ctx, arguments));
    return r.text + "\nVisual content requires a structured image channel and an image-capable model.";
  }

  Result<ImageResult> ExecuteWithImages(const Context& ctx, std::string_view arguments) const override {
    viewImageArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    if (TrimSpace(args.path).empty()) return Error::New("path is required");
    if (Error err = ctx.Err()) return err;
    const ResolvedPath rp = resolveReadablePath(o_.work_dir, args.path, o_.paths.get());
    const std::string& shown = rp.display_path;
    if (confineRead(o_.forbid_roots, rp.path)) return Errorf("read %s: file not found", shown);
    struct stat st{};
    if (::stat(rp.path.c_str(), &st) != 0) {
      return Errorf("read %s: %s", shown, rp.ErrorText(ErrnoError("stat", rp.path, errno)));
    }
    if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular image file", shown);
    if (st.st_size > kViewImageMaxBytes) return Error::New("image exceeds 3 MiB limit");
    const int fd = ::open(rp.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Errorf("read %s: %s", shown, rp.ErrorText(ErrnoError("open", rp.path, errno)));
    std::string data;
    data.resize(static_cast<size_t>(kViewImageMaxBytes) + 1);
    size_t got = 0;
    Error read_err;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_err = ErrnoError("read", rp.path, errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (read_err) return Errorf("read %s: %s", shown, rp.ErrorText(read_err));
    data.resize(got);
    if (static_cast<int64_t>(got) > kViewImageMaxBytes) return Error::New("image exceeds 3 MiB limit");
    if (Error err = ctx.Err()) return err;
    attachment::ImageLimits limits{kViewImageMaxBytes, 40'000'000, 1, kViewImageMaxBytes};
    auto info = attachment::ValidateImage(data, "", limits);
    if (!info.ok()) return Errorf("invalid or unsupported image: %w", info.error());
    ImageResult out;
    out.text = Sprintf("[image: %s, %dx%d] %s", info->media_type, info->width, info->height, shown);
    out.images.push_back("data:" + info->media_type + ";base64," + Base64Encode(data));
    return out;
  }

 private:
  ReaderOptions o_;
};

class PresentTool final : public Tool, public PlanModeClassifier {
 public:
  explicit PresentTool(ReaderOptions o) : o_(std::move(o)) {}
  std::string Name() const override { return "present"; }
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return false; }
  std::string Description() const override {
    return "Present files that were generated or updated as user-facing deliverables. Call this after writing the "
           "files and before the final answer, including files created through bash or code execution. Mentioning a "
           "path only in the answer does not replace this call. In the final answer, refer to each presented file by "
           "its exact path or unique basename in inline code so the host can attach its open action. Each path must "
           "identify an existing regular file accessible to this session; accepts 1 to 8 files.";
  }
  std::string Schema() const override {
    return R"({"type":"object","additionalProperties":false,"properties":{"files":{"type":"array","minItems":1,"maxItems":8,"items":{"type":"object","additionalProperties":false,"properties":{"path":{"type":"string","minLength":1,"description":"Existing file path, relative to the session workspace or an authorized absolute path"},"description":{"type":"string","description":"Short user-facing description of the file"}},"required":["path"]}}},"required":["files"]})";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    presentParams params;
    if (Error err = json::UnmarshalInto(arguments, params)) return Errorf("invalid args: %w", err);
    if (params.files.empty() || params.files.size() > 8) {
      return Error::New("files must contain between 1 and 8 entries");
    }
    if (Error err = ctx.Err()) return err;
    std::vector<PresentedFile> accepted;
    std::string text;
    for (size_t i = 0; i < params.files.size(); ++i) {
      const std::string path(TrimSpace(params.files[i].path));
      if (path.empty()) return Errorf("files[%d].path is required", static_cast<int64_t>(i));
      const ResolvedPath rp = resolveReadablePath(o_.work_dir, path, o_.paths.get());
      const std::string& shown = rp.display_path;
      if (ReadPathForbidden(o_.forbid_roots, rp.path)) return Errorf("present %s: file not found", shown);
      struct stat st{};
      if (::lstat(rp.path.c_str(), &st) != 0) {
        return Errorf("present %s: %s", shown, rp.ErrorText(ErrnoError("lstat", rp.path, errno)));
      }
      if (S_ISLNK(st.st_mode)) return Errorf("present %s: final path must not be a symbolic link", shown);
      if (!S_ISREG(st.st_mode)) return Errorf("present %s: path is not a regular file", shown);
      PresentedFile f;
      f.path = CleanPath(path);
      f.description = std::string(TrimSpace(params.files[i].description));
      if (!text.empty()) text += "\n";
      text += "Presented " + f.path;
      accepted.push_back(std::move(f));
    }
    RecordPresentedFiles(ctx, std::move(accepted));
    return text;
  }

 private:
  ReaderOptions o_;
};

}  // namespace

ToolPtr NewViewImage(ReaderOptions options) {
  return std::make_shared<ViewImageTool>(std::move(options));
}
ToolPtr NewPresent(ReaderOptions options) {
  return std::make_shared<PresentTool>(std::move(options));
}

}  // namespace tw::tool::builtin
