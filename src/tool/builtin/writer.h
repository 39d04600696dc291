#pragma once

// What the writing file tools share: their options, the secret-placeholder
// refusal, path resolution with confinement, and root-set binding.
//
// Their previews (Previewer) decode and check the arguments as Execute does,
// resolve and confine the path, read the current text and build the change
// with three context lines; they take no lock, record no observation and do
// not ask for the file to have been read, so a preview may succeed for a
// call that Execute will refuse.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "diff/diff.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/file_tools.h"
#include "tool/tool.h"

namespace tw::tool::builtin {

// Runs f when the scope ends.
struct onExit {
  std::function<void()> f;
  ~onExit() { f(); }
};

// The refusal for arguments that carry a masked secret placeholder; none
// otherwise.
Error placeholderRefusal(std::string_view arguments);

template <class Self>
class writerTool : public Tool, public WriteAccessDeclarer, public WriteRootSetBindable, public Previewer {
 public:
  explicit writerTool(WriterOptions o) : o_(std::move(o)) {}

  bool ReadOnly() const override { return false; }

  Result<WriteAccessDeclaration> DeclareWriteAccess(std::string_view arguments) const override {
    return declareFilePathWriteAccess(o_.work_dir, arguments);
  }

  ToolPtr WithWriteRootSet(std::shared_ptr<sandbox::WritableRootSet> set) const override {
    WriterOptions o = o_;
    o.root_set = std::move(set);
    return std::make_shared<Self>(std::move(o));
  }

 protected:
  // Where the write lands (its real path and write root), or the refusal of
  // the write confinement.
  Result<writeTarget> resolveAndConfine(const Context& ctx, std::string_view path) const {
    return confineWriteTarget(ctx, effectiveWriteRoots(ctx, o_.root_set.get(), o_.roots), o_.managed, o_.guard,
                              resolveIn(o_.work_dir, path));
  }

  // The resolved path, or the refusal of the preview's confinement (which
  // asks nobody about managed configuration files).
  Result<std::string> resolveForPreview(const Context& ctx, std::string_view path) const {
    std::string abs = resolveIn(o_.work_dir, path);
    TW_TRY(confinePreview(effectiveWriteRoots(ctx, o_.root_set.get(), o_.roots), o_.managed, abs, o_.guard));
    return abs;
  }

  WriterOptions o_;
};

// The change of path from old_text to new_text as every preview builds it.
diff::Change previewChange(std::string_view path, std::string_view old_text, std::string_view new_text,
                           std::string_view kind);

}  // namespace tw::tool::builtin
