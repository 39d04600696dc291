#pragma once

// What the writing file tools share: their options, the secret-placeholder
// refusal, path resolution with confinement, and root-set binding.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/file_tools.h"
#include "tool/tool.h"

namespace tw::tool::builtin {

// The refusal for arguments that carry a masked secret placeholder; none
// otherwise.
Error placeholderRefusal(std::string_view arguments);

template <class Self>
class writerTool : public Tool, public WriteAccessDeclarer, public WriteRootSetBindable {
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
  // The resolved path, or the refusal of the write confinement.
  Result<std::string> resolveAndConfine(const Context& ctx, std::string_view path) const {
    std::string abs = resolveIn(o_.work_dir, path);
    TW_TRY(confineWrite(ctx, effectiveWriteRoots(ctx, o_.root_set.get(), o_.roots), o_.managed, o_.guard, abs));
    return abs;
  }

  WriterOptions o_;
};

}  // namespace tw::tool::builtin
