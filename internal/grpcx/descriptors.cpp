/*
 * Turns .proto files or server reflection into descriptor pools, and provides the plumbing that
 * calls share. Selected files are mapped onto import paths lexically, without touching the file
 * system. A FileResolver compiles them from disk, with the built-in well-known files as fallback.
 * A ReflectResolver uses a reflection stream to load each file the server sends, plus any imports
 * it left out, into a database behind its own pool. CallControl gives all contexts attached to it
 * one deadline and one cancellation, and GenericStream drives a generic bidirectional call on its
 * own completion queue, waiting on each operation before returning.
 */
#include "grpcx/descriptors.h"

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "common/common.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpcx/template.h"

namespace quorbel::grpcx {

namespace pb = google::protobuf;
namespace cp = google::protobuf::compiler;
namespace rv1 = grpc::reflection::v1;

namespace {

// Used when TimeoutMs is zero or negative: 30 s.
constexpr int64_t kDefaultTimeoutMs = 30000;
constexpr std::string_view kHint =
    "\n\nThe server may not expose the reflection service. Switch the descriptor source to .proto files to call it "
    "anyway.";

// ---- paths, lexically ---------------------------------------------------------

std::string cleanPath(std::string_view p) {
  // Cleans purely lexically. For example, "a/./b/../c//d" gives "a/c/d", "/../x" gives "/x", and
  // "../a/.." gives "..".
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // An empty result, as from "a/..", becomes ".".
  return out.empty() ? "." : out;
}

// For example, "protos/api/x.proto" gives "protos/api", "/x.proto" gives "/", and "x.proto" gives
// ".".
std::string dirOf(const std::string& p) {
  size_t k = p.rfind('/');
  if (k == std::string::npos) return ".";
  return cleanPath(std::string_view(p).substr(0, k + 1));
}

// Trailing slashes are ignored: "a/b/" gives "b", and "/" or "///" gives "/".
std::string baseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

// target relative to base without touching the file system; nothing when
// one is rooted and the other is not, or base climbs out through "..".
std::optional<std::string> relPath(std::string_view basePath, std::string_view targPath) {
  // For example, base "a/b" and target "a/c/d.proto" share "a", then differ at "b" and "c", giving
  // "../c/d.proto". Base "a" and target "a/x.proto" give "x.proto".
  std::string base = cleanPath(basePath), targ = cleanPath(targPath);
  if (base == targ) return ".";
  // A base of "." is compared as the empty path, so every relative target lies below it.
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  if (baseRooted != targRooted) return std::nullopt;
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  const size_t bl = base.size(), tl = targ.size();
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Components are compared pairwise, and the loop stops at the first pair that differs.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A base whose remainder starts with "..", as with "../x" against "y", cannot be undone without
  // knowing the working directory, so no answer is given.
  if (base.compare(b0, bi - b0, "..") == 0) return std::nullopt;
  if (b0 == bl) return targ.substr(t0);
  // One ".." is added per remaining base component. Base "a/b/c" against "a/d" leaves "b/c" and
  // gives "../../d".
  std::string out = "..";
  for (size_t k = b0; k < bl; ++k)
    if (base[k] == '/') out.append("/..");
  if (t0 != tl) out.append("/").append(targ, t0);
  return out;
}

// ---- descriptor databases -------------------------------------------------------

// The files the runtime carries built in, offered when no import path (or, for
// reflection, the server) supplies them.
bool isBuiltinFile(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "google/protobuf/any.proto",      "google/protobuf/api.proto",        "google/protobuf/duration.proto",
      "google/protobuf/empty.proto",    "google/protobuf/field_mask.proto", "google/protobuf/source_context.proto",
      "google/protobuf/struct.proto",   "google/protobuf/timestamp.proto",  "google/protobuf/type.proto",
      "google/protobuf/wrappers.proto", "google/protobuf/descriptor.proto", "google/protobuf/compiler/plugin.proto"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Serves files by name only. Symbol and extension lookups always fail, so a pool reaches these
// files only as imports named by other files.
class BuiltinFiles final : public pb::DescriptorDatabase {
 public:
  bool FindFileByName(const std::string& name, pb::FileDescriptorProto* out) override {
    if (!isBuiltinFile(name)) return false;
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (f == nullptr) return false;
    f->CopyTo(out);
    return true;
  }
  bool FindFileContainingSymbol(const std::string&, pb::FileDescriptorProto*) override { return false; }
  bool FindFileContainingExtension(const std::string&, int, pb::FileDescriptorProto*) override { return false; }
};

// Keeps the first error of a descriptor pool, which names the real cause;
// later ones mostly follow from it.
class PoolErrors final : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string&, const pb::Message*, ErrorLocation,
                const std::string& message) override {
    if (first_.empty()) first_ = filename + ": " + message;
  }
  void AddWarning(const std::string&, const std::string&, const pb::Message*, ErrorLocation,
                  const std::string&) override {}
  const std::string& first() const { return first_; }
  // Clears the recorded error, so the next lookup reports its own error rather than an earlier
  // one.
  void clear() { first_.clear(); }

 private:
  std::string first_;
};

class CompileErrors final : public cp::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column, const std::string& message) override {
    if (!first_.empty()) return;
    first_ = filename;
    if (line >= 0) first_ += ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1);
    first_ += ": " + message;
  }
  void AddWarning(const std::string&, int, int, const std::string&) override {}
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

// The file that defines a symbol of any kind, or nullptr.
const pb::FileDescriptor* fileOfSymbol(const pb::DescriptorPool& pool, const std::string& name) {
  if (const auto* d = pool.FindMessageTypeByName(name)) return d->file();
  if (const auto* d = pool.FindEnumTypeByName(name)) return d->file();
  if (const auto* d = pool.FindServiceByName(name)) return d->file();
  if (const auto* d = pool.FindExtensionByName(name)) return d->file();
  if (const auto* d = pool.FindFieldByName(name)) return d->file();
  if (const auto* d = pool.FindOneofByName(name)) return d->containing_type()->file();
  if (const auto* d = pool.FindEnumValueByName(name)) return d->type()->file();
  if (const auto* d = pool.FindMethodByName(name)) return d->service()->file();
  return nullptr;
}

Result<const pb::MethodDescriptor*> methodOf(const pb::ServiceDescriptor& service, const std::string& name) {
  const pb::MethodDescriptor* m = service.FindMethodByName(name);
  if (m == nullptr) return fail("service " + quote(service.full_name()) + " has no method " + quote(name));
  return m;
}

// ---- file source -----------------------------------------------------------------

class FileResolver final : public Resolver {
 public:
  // Member order matters here: errors_, tree_ and builtin_ are declared before db_ and pool_, so
  // they already exist when db_ and pool_ are built from their addresses.
  explicit FileResolver(const std::vector<std::string>& importPaths)
      : db_(&tree_, &builtin_), pool_(&db_, db_.GetValidationErrorCollector()) {
    // Each import path is mapped at the root, so a name like "pkg/a.proto" is looked up under
    // every path in order.
    for (const auto& p : importPaths) tree_.MapPath("", p);
    // Parse errors in source files reach errors_, and the first one becomes the compile failure.
    db_.RecordErrorsTo(&errors_);
    pool_.EnforceWeakDependencies(true);
  }

  // Compiles every name in this one pool, then registers the results.
  Status compile(const std::vector<std::string>& names) {
    std::vector<const pb::FileDescriptor*> compiled;
    for (const auto& name : names) {
      // FindFileByName compiles the file and its imports on demand from the source tree.
      const pb::FileDescriptor* f = pool_.FindFileByName(name);
      if (f == nullptr) {
        // When no error was recorded, a generic message naming the file is used.
        std::string cause = errors_.first().empty() ? "cannot compile " + quote(name) : errors_.first();
        return fail("compile proto: " + cause);
      }
      compiled.push_back(f);
    }
    for (const pb::FileDescriptor* f : compiled) {
      // Two selected paths that map to one name compile to the same descriptor, so the second is
      // refused rather than listed twice.
      if (selected_.contains(f))
        return fail("register " + f->name() + ": file " + quote(f->name()) + " is already registered");
      selected_.insert(f);
      files_.push_back(f);
    }
    return {};
  }

  void close() override {}

  Result<const pb::MethodDescriptor*> findMethod(const std::string& service, const std::string& method) override {
    // A service counts only if a selected file defines it. A service that comes in only through an
    // import is not found.
    const pb::FileDescriptor* owner = fileOfSymbol(pool_, service);
    if (owner == nullptr || !selected_.contains(owner))
      return fail("service " + quote(service) + " not found in the selected .proto files: not found");
    const pb::ServiceDescriptor* s = pool_.FindServiceByName(service);
    // The name exists but names a message, an enum or some other kind of symbol.
    if (s == nullptr) return fail(quote(service) + " is not a service");
    return methodOf(*s, method);
  }

  Result<Schema> schema() override {
    std::vector<Service> services;
    for (const pb::FileDescriptor* f : files_)
      for (int i = 0; i < f->service_count(); ++i) services.push_back(describeService(*f->service(i)));
    // Unlike the reflection source, an empty result is an error here.
    if (services.empty()) return fail("the selected .proto files define no services");
    sortServices(services);
    return Schema{std::move(services), "proto"};
  }

 private:
  CompileErrors errors_;
  cp::DiskSourceTree tree_;
  BuiltinFiles builtin_;
  cp::SourceTreeDescriptorDatabase db_;
  pb::DescriptorPool pool_;
  std::vector<const pb::FileDescriptor*> files_;  // the selected files, in order
  // Holds the same files as files_, for membership tests.
  std::set<const pb::FileDescriptor*> selected_;
};

// ---- reflection source -----------------------------------------------------------

// A server-reflection client on one stream. It speaks v1 and falls back to
// v1alpha once a server answers Unimplemented. The two versions carry the
// same messages under different service names, so the v1 messages serve
// both.
class ReflectionClient {
 public:
  ReflectionClient(std::shared_ptr<grpc::Channel> channel, CallControl& control)
      : stub_(std::move(channel)), control_(control) {}
  // Ends any open stream before the stub and the pool are destroyed.
  ~ReflectionClient() { reset(); }
  ReflectionClient(const ReflectionClient&) = delete;
  ReflectionClient& operator=(const ReflectionClient&) = delete;

  Result<std::vector<std::string>> listServices() {
    rv1::ServerReflectionRequest req;
    req.set_list_services("*");
    auto resp = ask(req);
    if (!resp) return std::unexpected(resp.error());
    if (!resp->has_list_services_response()) return fail("unexpected reflection response");
    std::vector<std::string> names;
    for (const auto& s : resp->list_services_response().service()) names.push_back(s.name());
    return names;
  }

  // Loads the file that defines the service, and what it imports.
  Result<const pb::ServiceDescriptor*> resolveService(const std::string& name) {
    pb::FileDescriptorProto known;
    // A symbol already held from an earlier response is not fetched again, so resolving a service
    // twice costs at most one request.
    if (!served_.FindFileContainingSymbol(name, &known)) {
      rv1::ServerReflectionRequest req;
      req.set_file_containing_symbol(name);
      if (auto st = loadFiles(req); !st) return std::unexpected(st.error());
    }
    // Only asked once the database holds the symbol: the pool remembers names
    // it failed to find and would not look again.
    errors_.clear();
    if (const pb::ServiceDescriptor* s = pool_.FindServiceByName(name)) return s;
    // A load error recorded by the pool, such as an import that could not be built, is the real
    // cause and is reported first.
    if (!errors_.first().empty()) return fail(errors_.first());
    // The symbol exists but is not a service, for example a message name.
    if (fileOfSymbol(pool_, name) != nullptr) return fail(quote(name) + " is not a service");
    return fail("symbol " + quote(name) + " not found");
  }

  // Half-closes the stream and cancels it; the loaded descriptors stay.
  void reset() {
    // The order matters: the stream uses ctx_ and is registered through attachment_, so the stream
    // goes first, then the attachment, then the context.
    if (stream_) stream_->abandon();
    stream_.reset();
    attachment_.reset();
    ctx_.reset();
  }

 private:
  // Switches to the v1alpha path once alpha_ is set.
  const char* path() const {
    return alpha_ ? "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"
                  : "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  }

  // Each stream gets a fresh context. Attaching the context sets the shared deadline and lets
  // cancel() reach this call.
  void open() {
    ctx_ = std::make_unique<grpc::ClientContext>();
    attachment_ = std::make_unique<CallControl::Attachment>(control_, *ctx_);
    stream_ = std::make_unique<GenericStream>(stub_, *ctx_, path());
  }

  // One request and its response on the stream, opening it as needed.
  Result<rv1::ServerReflectionResponse> ask(const rv1::ServerReflectionRequest& req) {
    // Loops at most twice: Unimplemented on v1 sets alpha_ and retries once on a new stream.
    while (true) {
      if (!stream_) open();
      std::string reply;
      // A failed write or read means the stream is over, and its status is then collected by
      // finish.
      if (stream_->write(req.SerializeAsString()) && stream_->read(reply)) {
        rv1::ServerReflectionResponse resp;
        if (!resp.ParseFromString(reply)) {
          // The stream is dropped, so the next request opens a new one.
          reset();
          return fail("invalid reflection response");
        }
        // An error_response leaves the stream open for later requests. The text reads like
        // "NotFound: ..." through codeName.
        if (resp.has_error_response())
          return fail(codeName(resp.error_response().error_code()) + ": " + resp.error_response().error_message());
        return resp;
      }
      grpc::Status st = stream_->finish();
      reset();
      if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED && !alpha_) {
        alpha_ = true;
        continue;
      }
      // A stream that ends cleanly without a response still fails the request.
      if (st.ok()) return fail("reflection stream ended");
      return fail(statusText(st));
    }
  }

  // Stores each file in the response unless one of that name is already held, then fetches the
  // imports of newly stored files by name, recursing. Afterwards the database holds every import
  // except the built-in files.
  Status loadFiles(const rv1::ServerReflectionRequest& req) {
    auto resp = ask(req);
    if (!resp) return std::unexpected(resp.error());
    if (!resp->has_file_descriptor_response()) return fail("unexpected reflection response");
    std::deque<std::string> wanted;
    for (const std::string& bytes : resp->file_descriptor_response().file_descriptor_proto()) {
      pb::FileDescriptorProto file;
      if (!file.ParseFromString(bytes)) return fail("invalid file descriptor from server");
      pb::FileDescriptorProto known;
      // Skipping known names also ends recursion on import cycles, because a file is stored before
      // its imports are requested.
      if (served_.FindFileByName(file.name(), &known)) continue;
      for (const auto& dep : file.dependency()) wanted.push_back(dep);
      served_.AddAndOwn(new pb::FileDescriptorProto(std::move(file)));
    }
    // Servers usually send the imports along; ask for those they left out.
    for (const std::string& dep : wanted) {
      pb::FileDescriptorProto known;
      // Built-in files are left to builtin_, which sits behind the merged database.
      if (served_.FindFileByName(dep, &known) || isBuiltinFile(dep)) continue;
      rv1::ServerReflectionRequest byName;
      byName.set_file_by_filename(dep);
      if (auto st = loadFiles(byName); !st) return st;
    }
    return {};
  }

  grpc::GenericStub stub_;
  CallControl& control_;
  bool alpha_ = false;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<CallControl::Attachment> attachment_;
  std::unique_ptr<GenericStream> stream_;

  // files_ searches served_ before builtin_, so a server's own copy of a well-known file takes
  // precedence. pool_ reads from files_ and reports into errors_, so these members must be
  // declared in this order.
  pb::SimpleDescriptorDatabase served_;
  BuiltinFiles builtin_;
  pb::MergedDescriptorDatabase files_{&served_, &builtin_};
  PoolErrors errors_;
  pb::DescriptorPool pool_{&files_, &errors_};
};

class ReflectResolver final : public Resolver {
 public:
  ReflectResolver(std::shared_ptr<grpc::Channel> channel, CallControl& control)
      : client_(std::move(channel), control) {}

  // Only ends the stream; descriptors already handed out stay valid.
  void close() override { client_.reset(); }

  Result<const pb::MethodDescriptor*> findMethod(const std::string& service, const std::string& method) override {
    auto s = client_.resolveService(service);
    if (!s) return fail("resolve service " + quote(service) + ": " + s.error().message);
    return methodOf(**s, method);
  }

  Result<Schema> schema() override {
    auto names = client_.listServices();
    if (!names) return wrap("list services", names.error());
    std::vector<Service> services;
    for (const std::string& name : *names) {
      // The reflection services themselves are left out of the schema.
      if (name.starts_with("grpc.reflection.")) continue;
      // A service that does not resolve is left out; the others are still
      // worth showing.
      if (auto s = client_.resolveService(name)) services.push_back(describeService(**s));
    }
    sortServices(services);
    Schema out;
    // An empty list leaves Services unset, and unlike the file source this is not an error.
    if (!services.empty()) out.Services = std::move(services);
    out.Source = "reflection";
    return out;
  }

 private:
  ReflectionClient client_;
};

// Lists the runes that trimSpace drops from either end: the listed code points, plus 0x2000 to
// 0x200A inclusive.
bool isSpaceRune(int32_t cp) {
  static constexpr int32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                        0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return std::find(std::begin(kSpaces), std::end(kSpaces), cp) != std::end(kSpaces);
}

}  // namespace

// ---- exported helpers ------------------------------------------------------------

std::string_view trimSpace(std::string_view s) {
  // Decodes rune by rune, recording where the first non-blank rune starts and where the last one
  // ends. For example, " a b\n" gives "a b", and empty or all-blank input gives an empty view.
  size_t start = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    Rune r = decodeRune(s.substr(i));
    if (!isSpaceRune(r.cp)) {
      if (!seen) start = i;
      seen = true;
      end = i + r.len;
    }
    i += r.len;
  }
  return seen ? s.substr(start, end - start) : std::string_view();
}

std::string codeName(int code) {
  // Indexed by gRPC status code, so 5 gives "NotFound". Codes outside 0 to 16 show as "Code(n)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<size_t>(code)]);
  return "Code(" + std::to_string(code) + ")";
}

std::string statusText(const grpc::Status& st) {
  std::string out = codeName(st.error_code());
  // For example, "Unavailable: connection refused". An empty message leaves just the code name.
  if (!st.error_message().empty()) out += ": " + st.error_message();
  return out;
}

std::string byteBufferText(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A buffer that cannot be dumped gives empty text.
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// ---- CallControl -------------------------------------------------------------------

CallControl::CallControl(int64_t timeoutMs)
    : deadline_(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                             gpr_time_from_millis(timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs, GPR_TIMESPAN))) {}

// Only the first call records the time and cancels every attached context. Later calls do nothing,
// and contexts attached afterwards are cancelled as they attach.
void CallControl::cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  cancelledAt_ = gpr_now(GPR_CLOCK_MONOTONIC);
  for (grpc::ClientContext* ctx : contexts_) ctx->TryCancel();
}

bool CallControl::cancelled() const {
  std::lock_guard lock(mu_);
  // A cancel that came after the deadline does not count as cancelled, so such a call reads as
  // expired instead.
  return cancelled_ && gpr_time_cmp(cancelledAt_, deadline_) < 0;
}

bool CallControl::expired() const {
  std::lock_guard lock(mu_);
  // A call cancelled before its deadline is never reported as expired, even after the deadline
  // passes.
  if (cancelled_ && gpr_time_cmp(cancelledAt_, deadline_) < 0) return false;
  return gpr_time_cmp(gpr_now(GPR_CLOCK_MONOTONIC), deadline_) >= 0;
}

CallControl::Attachment::Attachment(CallControl& control, grpc::ClientContext& ctx) : control_(control), ctx_(ctx) {
  // Every attached context gets the shared deadline, so all calls under one CallControl end by the
  // same time.
  ctx.set_deadline(control.deadline_);
  std::lock_guard lock(control.mu_);
  // A context cancelled before its call starts cancels the call as it starts.
  if (control.cancelled_) ctx.TryCancel();
  // The list is guarded by mu_, so a cancel() on another thread sees every context attached before
  // it.
  control.contexts_.push_back(&ctx);
}

CallControl::Attachment::~Attachment() {
  std::lock_guard lock(control_.mu_);
  // Removing under the lock keeps cancel() from reaching a context after its attachment is gone.
  std::erase(control_.contexts_, &ctx_);
}

// ---- GenericStream -----------------------------------------------------------------

GenericStream::GenericStream(grpc::GenericStub& stub, grpc::ClientContext& ctx, const std::string& path)
    : ctx_(ctx), rw_(stub.PrepareCall(&ctx, path, &cq_)) {
  // Each operation is tagged with this object and waited on at once, so every method blocks.
  // started_ records whether the call began.
  rw_->StartCall(this);
  started_ = wait();
}

GenericStream::~GenericStream() {
  // An unfinished stream is cancelled and its status collected, so no operation is left pending on
  // cq_.
  if (!finished_) {
    ctx_.TryCancel();
    finish();
  }
  // The queue is shut down and drained until Next returns false, which must happen before cq_ is
  // destroyed.
  cq_.Shutdown();
  void* tag;
  bool ok;
  while (cq_.Next(&tag, &ok)) {
  }
}

// Returns false both when the queue is shut down and when the operation failed.
bool GenericStream::wait() {
  void* tag = nullptr;
  bool ok = false;
  return cq_.Next(&tag, &ok) && ok;
}

bool GenericStream::write(const std::string& bytes) {
  // The bytes are copied into the slice, so the string need not outlive the write.
  grpc::Slice slice(bytes);
  grpc::ByteBuffer buf(&slice, 1);
  rw_->Write(buf, this);
  return wait();
}

bool GenericStream::writesDone() {
  rw_->WritesDone(this);
  return wait();
}

bool GenericStream::readInitialMetadata() {
  rw_->ReadInitialMetadata(this);
  return wait();
}

bool GenericStream::read(std::string& bytes) {
  grpc::ByteBuffer buf;
  rw_->Read(&buf, this);
  // On failure, bytes is left as it was.
  if (!wait()) return false;
  bytes = byteBufferText(buf);
  return true;
}

void GenericStream::abandon() {
  if (finished_) return;
  // Both operations are in flight together, so neither waits on the other.
  rw_->WritesDone(this);
  ctx_.TryCancel();
  rw_->Finish(&status_, this);
  // Two completions come back, one for WritesDone and one for Finish, and both are drained before
  // the stream counts as finished.
  wait();
  wait();
  finished_ = true;
}

grpc::Status GenericStream::finish() {
  // Later calls return the status collected by the first one.
  if (finished_) return status_;
  rw_->Finish(&status_, this);
  wait();
  finished_ = true;
  return status_;
}

// ---- dial ----------------------------------------------------------------------------

namespace {

void discardRuntimeLog(gpr_log_func_args*) {}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> dial(const model::Settings& settings, const model::GRPCSpec& spec) {
  // The runtime would print its own lines (a failed handshake, say) on
  // standard error between ours; every failure reaches the caller as a
  // status instead.
  static std::once_flag quiet;
  // The log function is process-wide, so it is installed once.
  std::call_once(quiet, [] { gpr_set_log_function(&discardRuntimeLog); });
  std::string_view target = trimSpace(spec.Target);
  if (target.empty()) return fail("target is empty");
  // The scheme is only dropped; it never chooses transport security.
  for (std::string_view prefix : {"grpc://", "grpcs://", "http://", "https://"})
    if (target.starts_with(prefix)) target.remove_prefix(prefix.size());
  if (target.ends_with('/')) target.remove_suffix(1);
  const std::string addr(target);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (spec.Plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else if (settings.InsecureSkipVerify) {
    grpc::experimental::TlsChannelCredentialsOptions opts;
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    creds = grpc::experimental::TlsCredentials(opts);
  } else {
    // Default SSL options use the runtime's default root certificates.
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  }
  if (!creds) return fail("dial " + addr + ": cannot create transport credentials");

  grpc::ChannelArguments args;
  // Channels would otherwise share connections through a process-wide pool;
  // each Describe and Invoke is meant to have its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(addr, creds, args);
  if (!channel) return fail("dial " + addr + ": cannot create channel");
  return channel;
}

// ---- sources ---------------------------------------------------------------------------

Result<std::unique_ptr<Resolver>> newResolver(std::shared_ptr<grpc::Channel> channel, const model::GRPCSpec& spec,
                                              CallControl& control) {
  if (spec.DescriptorSource == "proto") return newFileResolver(spec);
  return std::make_unique<ReflectResolver>(std::move(channel), control);
}

Result<std::unique_ptr<Resolver>> newFileResolver(const model::GRPCSpec& spec) {
  // Both a missing list and an empty one are refused before anything is compiled.
  if (!spec.ProtoFiles || spec.ProtoFiles->empty()) return fail("no .proto files selected");
  std::vector<std::string> importPaths;
  // Import paths keep their first-seen order and appear only once. The user's paths come before
  // the selected files' directories, so they are tried first.
  auto add = [&](const std::string& p) {
    if (std::find(importPaths.begin(), importPaths.end(), p) == importPaths.end()) importPaths.push_back(p);
  };
  if (spec.ProtoImportPaths)
    for (const auto& p : *spec.ProtoImportPaths) add(p);
  // Each selected file's directory is added, so a file that imports a sibling by bare name still
  // resolves.
  for (const auto& f : *spec.ProtoFiles) add(dirOf(f));

  std::vector<std::string> names;
  for (const auto& f : *spec.ProtoFiles) names.push_back(relativeTo(importPaths, f));

  auto resolver = std::make_unique<FileResolver>(importPaths);
  if (auto st = resolver->compile(names); !st) return std::unexpected(st.error());
  return resolver;
}

// Uses the longest import path that contains the file. With paths "protos" and "protos/api",
// "protos/api/x.proto" becomes "x.proto". When no path contains the file, its base name is used.
std::string relativeTo(const std::vector<std::string>& importPaths, const std::string& file) {
  std::string name = baseOf(file);
  std::optional<size_t> bestLen;
  for (const auto& ip : importPaths) {
    auto rel = relPath(ip, file);
    // Skips import paths the file lies outside of, whether reached through ".." or because one
    // path is rooted and the other is not.
    if (!rel || rel->starts_with("..")) continue;
    // A tie keeps the earlier path, since only a strictly longer path replaces it.
    if (bestLen && ip.size() <= *bestLen) continue;
    name = std::move(*rel);
    bestLen = ip.size();
  }
  // Backslashes become slashes in the name handed to the compiler.
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

Service describeService(const pb::ServiceDescriptor& service) {
  Service out;
  out.Name = service.full_name();
  std::vector<Method> methods;
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& m = *service.method(i);
    methods.push_back(Method{m.name(), "/" + service.full_name() + "/" + m.name(), m.client_streaming(),
                             m.server_streaming(), m.input_type()->full_name(), m.output_type()->full_name(),
                             templateJSON(*m.input_type())});
  }
  if (!methods.empty()) out.Methods = std::move(methods);
  return out;
}

void sortServices(std::vector<Service>& services) {
  auto byName = [](const auto& a, const auto& b) { return a.Name < b.Name; };
  std::sort(services.begin(), services.end(), byName);
  for (Service& s : services)
    if (s.Methods) std::sort(s.Methods->begin(), s.Methods->end(), byName);
}

// ---- Describe ------------------------------------------------------------------------------

Result<Schema> Engine::Describe(const model::GRPCSpec& spec, const model::Settings& settings) {
  if (spec.DescriptorSource == "proto") {
    auto resolver = newFileResolver(spec);
    if (!resolver) return std::unexpected(resolver.error());
    return (*resolver)->schema();
  }
  // One deadline covers every reflection request of this describe.
  CallControl control(settings.TimeoutMs);
  auto channel = dial(settings, spec);
  if (!channel) return std::unexpected(channel.error());
  ReflectResolver resolver(*channel, control);
  auto schema = resolver.schema();
  // The stream is closed whether or not the schema came back.
  resolver.close();
  // Only reflection failures get the hint to switch to .proto files.
  if (!schema) return fail(schema.error().message + std::string(kHint));
  return schema;
}

}  // namespace quorbel::grpcx
