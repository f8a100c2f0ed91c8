#include "grpcx/reflection_source.h"

#include <deque>
#include <string>
#include <vector>

#include "common/result.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpcx/call.h"

namespace quorbel::grpcx {

namespace pb = google::protobuf;
namespace rv1 = grpc::reflection::v1;

namespace {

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
  void clear() { first_.clear(); }

 private:
  std::string first_;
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
    if (!served_.FindFileContainingSymbol(name, &known)) {
      rv1::ServerReflectionRequest req;
      req.set_file_containing_symbol(name);
      if (auto st = loadFiles(req); !st) return std::unexpected(st.error());
    }
    // Only asked once the database holds the symbol: the pool remembers names
    // it failed to find and would not look again.
    errors_.clear();
    if (const pb::ServiceDescriptor* s = pool_.FindServiceByName(name)) return s;
    if (!errors_.first().empty()) return fail(errors_.first());
    if (fileOfSymbol(pool_, name) != nullptr) return fail(quote(name) + " is not a service");
    return fail("symbol " + quote(name) + " not found");
  }

  // Half-closes the stream and cancels it; the loaded descriptors stay.
  void reset() {
    if (stream_) stream_->abandon();
    stream_.reset();
    attachment_.reset();
    ctx_.reset();
  }

 private:
  const char* path() const {
    return alpha_ ? "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"
                  : "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  }

  void open() {
    ctx_ = std::make_unique<grpc::ClientContext>();
    attachment_ = std::make_unique<CallControl::Attachment>(control_, *ctx_);
    stream_ = std::make_unique<GenericStream>(stub_, *ctx_, path());
  }

  // One request and its response on the stream, opening it as needed.
  Result<rv1::ServerReflectionResponse> ask(const rv1::ServerReflectionRequest& req) {
    while (true) {
      if (!stream_) open();
      std::string reply;
      if (stream_->write(req.SerializeAsString()) && stream_->read(reply)) {
        rv1::ServerReflectionResponse resp;
        if (!resp.ParseFromString(reply)) {
          reset();
          return fail("invalid reflection response");
        }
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
      if (st.ok()) return fail("reflection stream ended");
      return fail(statusText(st));
    }
  }

  Status loadFiles(const rv1::ServerReflectionRequest& req) {
    auto resp = ask(req);
    if (!resp) return std::unexpected(resp.error());
    if (!resp->has_file_descriptor_response()) return fail("unexpected reflection response");
    std::deque<std::string> wanted;
    for (const std::string& bytes : resp->file_descriptor_response().file_descriptor_proto()) {
      pb::FileDescriptorProto file;
      if (!file.ParseFromString(bytes)) return fail("invalid file descriptor from server");
      pb::FileDescriptorProto known;
      if (served_.FindFileByName(file.name(), &known)) continue;
      for (const auto& dep : file.dependency()) wanted.push_back(dep);
      served_.AddAndOwn(new pb::FileDescriptorProto(std::move(file)));
    }
    // Servers usually send the imports along; ask for those they left out.
    for (const std::string& dep : wanted) {
      pb::FileDescriptorProto known;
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

  pb::SimpleDescriptorDatabase served_;
  BuiltinFiles builtin_;
  pb::MergedDescriptorDatabase files_{&served_, &builtin_};
  PoolErrors errors_;
  pb::DescriptorPool pool_{&files_, &errors_};
};

class ReflectionSource final : public DescriptorSource {
 public:
  ReflectionSource(std::shared_ptr<grpc::Channel> channel, CallControl& control)
      : client_(std::move(channel), control) {}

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
      if (name.starts_with("grpc.reflection.")) continue;
      // A service that does not resolve is left out; the others are still
      // worth showing.
      if (auto s = client_.resolveService(name)) services.push_back(describeService(**s));
    }
    sortServices(services);
    Schema out;
    if (!services.empty()) out.Services = std::move(services);
    out.Source = "reflection";
    return out;
  }

 private:
  ReflectionClient client_;
};

}  // namespace

std::unique_ptr<DescriptorSource> newReflectionSource(std::shared_ptr<grpc::Channel> channel, CallControl& control) {
  return std::make_unique<ReflectionSource>(std::move(channel), control);
}

}  // namespace quorbel::grpcx
