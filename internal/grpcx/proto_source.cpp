/*
 * Compiles the selected .proto files in-process and answers questions about their services.
 * newProtoSource orders the import paths and names each file with relativeTo, which relies on the
 * lexical relPath. ProtoSource's pool reads sources through BoundedSourceTree, which refuses
 * non-regular or oversized files, and CompileErrors keeps the first compile error. compile must
 * succeed before findMethod or schema are used. Both answer only for services defined in the
 * selected files, not for services from their imports.
 */
#include "grpcx/proto_source.h"

#include <google/protobuf/compiler/importer.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "common/fs.h"
#include "common/result.h"

namespace quorbel::grpcx {

namespace pb = google::protobuf;
namespace cp = google::protobuf::compiler;

namespace {

// ---- paths, lexically ---------------------------------------------------------

// target relative to base without touching the file system; nothing when
// one is rooted and the other is not, or base climbs out through "..".
std::optional<std::string> relPath(std::string_view basePath, std::string_view targPath) {
  // Both paths are cleaned first so that the segment walk compares normalized segments; a base of
  // "." becomes empty, so any relative target lies under it.
  std::string base = cleanPath(basePath), targ = cleanPath(targPath);
  if (base == targ) return ".";
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  if (baseRooted != targRooted) return std::nullopt;
  // b0 and t0 mark where the current segment starts and bi and ti where it ends. Example: base
  // "a/b" and target "a/b/c/d.proto" match "a" and "b" and stop at "c", with b0 at the end of base
  // and t0 at 4, which yields "c/d.proto".
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  const size_t bl = base.size(), tl = targ.size();
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return std::nullopt;
  if (b0 == bl) return targ.substr(t0);
  // Each unmatched base segment adds one "..": base "a/x" with target "a/y/f" gives "../y/f",
  // which relativeTo then skips.
  std::string out = "..";
  for (size_t k = b0; k < bl; ++k)
    if (base[k] == '/') out.append("/..");
  if (t0 != tl) out.append("/").append(targ, t0);
  return out;
}

class CompileErrors final : public cp::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column, const std::string& message) override {
    // Only the first error is kept, so compile reports the earliest cause.
    if (!first_.empty()) return;
    first_ = filename;
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on
    // the concatenation ":" + std::to_string(…) in this file.
    if (line >= 0) first_.append(":").append(std::to_string(line + 1)).append(":").append(std::to_string(column + 1));
    first_ += ": " + message;
  }
  void AddWarning(const std::string&, int, int, const std::string&) override {}
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

// The tree of the selected files and their imports, mapped at the root. A
// name that resolves to something other than a regular file of bounded size
// (a FIFO would block the open forever) is refused before the library opens
// it.
class BoundedSourceTree final : public cp::DiskSourceTree {
 public:
  void mapRoot(const std::string& dir) {
    // The empty virtual path maps to dir, so names are looked up under each root in mapping order;
    // roots_ keeps that same order for Open's own check.
    MapPath("", dir);
    roots_.push_back(dir);
  }

  pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
    // Cleared on every open so that GetLastErrorMessage never reports a refusal left over from an
    // earlier name.
    refusal_.clear();
    // The first root where the name exists decides; a name found under no root goes straight to
    // the library, which reports it.
    for (const auto& root : roots_) {
      std::string path = root.empty() ? filename : joinPath(root, filename);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) break;  // the library says so in its own words
      if (!S_ISREG(st.st_mode)) {
        refusal_ = "read " + path + ": not a regular file";
        return nullptr;
      }
      if (st.st_size > kMaxUserFileBytes) {
        refusal_ = fileTooLargeText(path, kMaxUserFileBytes);
        return nullptr;
      }
      break;
    }
    return DiskSourceTree::Open(filename);
  }

  std::string GetLastErrorMessage() override {
    return refusal_.empty() ? DiskSourceTree::GetLastErrorMessage() : refusal_;
  }

 private:
  std::vector<std::string> roots_;
  std::string refusal_;
};

// ---- file source -----------------------------------------------------------------

class ProtoSource final : public DescriptorSource {
 public:
  // Members are built in declaration order, so errors_, tree_ and builtin_ exist before db_ takes
  // their addresses, and db_ exists before pool_ does; reordering the fields would hand out
  // unbuilt objects.
  explicit ProtoSource(const std::vector<std::string>& importPaths)
      : db_(&tree_, &builtin_), pool_(&db_, db_.GetValidationErrorCollector()) {
    for (const auto& p : importPaths) tree_.mapRoot(p);
    db_.RecordErrorsTo(&errors_);
    pool_.EnforceWeakDependencies(true);
  }

  // Compiles every name in this one pool, then registers the results.
  Status compile(const std::vector<std::string>& names) {
    // Every file is compiled before any is registered, so a failure leaves selected_ and files_
    // unchanged.
    std::vector<const pb::FileDescriptor*> compiled;
    for (const auto& name : names) {
      const pb::FileDescriptor* f = pool_.FindFileByName(name);
      if (f == nullptr) {
        std::string cause = errors_.first().empty() ? "cannot compile " + quote(name) : errors_.first();
        return fail("compile proto: " + cause);
      }
      compiled.push_back(f);
    }
    for (const pb::FileDescriptor* f : compiled) {
      // Two selected paths that compile under the same name yield the same descriptor and are
      // refused here.
      if (selected_.contains(f))
        return fail("register " + f->name() + ": file " + quote(f->name()) + " is already registered");
      selected_.insert(f);
      files_.push_back(f);
    }
    return {};
  }

  void close() override {}

  Result<const pb::MethodDescriptor*> findMethod(const std::string& service, const std::string& method) override {
    const pb::FileDescriptor* owner = fileOfSymbol(pool_, service);
    // A service that only an imported file defines is refused, even though the pool knows it.
    if (owner == nullptr || !selected_.contains(owner))
      return fail("service " + quote(service) + " not found in the selected .proto files: not found");
    const pb::ServiceDescriptor* s = pool_.FindServiceByName(service);
    if (s == nullptr) return fail(quote(service) + " is not a service");
    return methodOf(*s, method);
  }

  Result<Schema> schema() override {
    std::vector<Service> services;
    for (const pb::FileDescriptor* f : files_)
      for (int i = 0; i < f->service_count(); ++i) services.push_back(describeService(*f->service(i)));
    if (services.empty()) return fail("the selected .proto files define no services");
    sortServices(services);
    return Schema{std::move(services), "proto"};
  }

 private:
  CompileErrors errors_;
  BoundedSourceTree tree_;
  BuiltinFiles builtin_;
  cp::SourceTreeDescriptorDatabase db_;
  pb::DescriptorPool pool_;
  std::vector<const pb::FileDescriptor*> files_;  // the selected files, in order
  std::set<const pb::FileDescriptor*> selected_;
};

}  // namespace

Result<std::unique_ptr<DescriptorSource>> newProtoSource(const model::GRPCSpec& spec) {
  if (!spec.ProtoFiles || spec.ProtoFiles->empty()) return fail("no .proto files selected");
  // Explicit import paths come first, then each selected file's directory, each kept once at its
  // first position.
  std::vector<std::string> importPaths;
  auto add = [&](const std::string& p) {
    if (std::find(importPaths.begin(), importPaths.end(), p) == importPaths.end()) importPaths.push_back(p);
  };
  if (spec.ProtoImportPaths)
    for (const auto& p : *spec.ProtoImportPaths) add(p);
  for (const auto& f : *spec.ProtoFiles) add(dirName(f));

  std::vector<std::string> names;
  // Example: with the paths "protos" and "protos/api", the file "protos/api/x.proto" is named
  // "x.proto".
  for (const auto& f : *spec.ProtoFiles) names.push_back(relativeTo(importPaths, f));

  auto source = std::make_unique<ProtoSource>(importPaths);
  if (auto st = source->compile(names); !st) return std::unexpected(st.error());
  return source;
}

std::string relativeTo(const std::vector<std::string>& importPaths, const std::string& file) {
  std::string name = baseName(file);
  std::optional<size_t> bestLen;
  for (const auto& ip : importPaths) {
    auto rel = relPath(ip, file);
    // A target outside ip comes back starting with ".." and is skipped.
    if (!rel || rel->starts_with("..")) continue;
    // The longer import path wins; on equal length, the first one stays.
    if (bestLen && ip.size() <= *bestLen) continue;
    name = std::move(*rel);
    bestLen = ip.size();
  }
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace quorbel::grpcx
