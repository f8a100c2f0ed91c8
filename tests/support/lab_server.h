#pragma once
// The grpc++ peers of the gRPC engine's tests and benchmark: the Lab service,
// server reflection in both versions (grpc++'s own plugin for v1alpha, a v1
// service of ours answering from any descriptor pool), plaintext or TLS.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "lab.grpc.pb.h"
#include "support/tls.h"

namespace testing_support {

namespace pb = google::protobuf;
namespace rv1 = grpc::reflection::v1;

// Server reflection v1 over a descriptor pool, listing the names it is given.
class ReflectionV1 final : public rv1::ServerReflection::Service {
 public:
  // The pool is not owned and must outlive the server; the names are listed exactly as given.
  ReflectionV1(const pb::DescriptorPool* pool, std::vector<std::string> services)
      : pool_(pool), services_(std::move(services)) {}

  // Answers requests one by one in arrival order, each echoing its request. The loop ends when the
  // client half-closes or a write fails, and the call always ends OK.
  grpc::Status ServerReflectionInfo(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<rv1::ServerReflectionResponse, rv1::ServerReflectionRequest>* stream) override {
    rv1::ServerReflectionRequest req;
    while (stream->Read(&req)) {
      rv1::ServerReflectionResponse resp;
      *resp.mutable_original_request() = req;
      answer(req, resp);
      if (!stream->Write(resp)) break;
    }
    return grpc::Status::OK;
  }

 private:
  void answer(const rv1::ServerReflectionRequest& req, rv1::ServerReflectionResponse& resp) const {
    // Unsupported kinds, such as extension queries, get an UNIMPLEMENTED error response inside the
    // stream instead of failing the whole call.
    switch (req.message_request_case()) {
      case rv1::ServerReflectionRequest::kListServices:
        for (const auto& name : services_) resp.mutable_list_services_response()->add_service()->set_name(name);
        return;
      case rv1::ServerReflectionRequest::kFileByFilename:
        // An unknown file name gives null, which files() answers with NOT_FOUND.
        return files(pool_->FindFileByName(req.file_by_filename()), resp);
      case rv1::ServerReflectionRequest::kFileContainingSymbol:
        return files(fileOf(req.file_containing_symbol()), resp);
      default:
        resp.mutable_error_response()->set_error_code(grpc::StatusCode::UNIMPLEMENTED);
        resp.mutable_error_response()->set_error_message("not supported");
    }
  }

  // Only services, messages and enums are resolved, in that order; a method or field name such as
  // "lab.Lab.Echo" finds no file.
  const pb::FileDescriptor* fileOf(const std::string& symbol) const {
    if (auto* d = pool_->FindServiceByName(symbol)) return d->file();
    if (auto* d = pool_->FindMessageTypeByName(symbol)) return d->file();
    if (auto* d = pool_->FindEnumTypeByName(symbol)) return d->file();
    return nullptr;
  }

  // The file and everything it imports, as servers commonly answer.
  void files(const pb::FileDescriptor* file, rv1::ServerReflectionResponse& resp) const {
    if (file == nullptr) {
      resp.mutable_error_response()->set_error_code(grpc::StatusCode::NOT_FOUND);
      resp.mutable_error_response()->set_error_message("symbol not found");
      return;
    }
    // A depth-first walk with a seen set, so a file imported twice is sent once. For A importing B
    // and C, which both import D, the order is A, C, D, B.
    std::set<const pb::FileDescriptor*> seen;
    std::vector<const pb::FileDescriptor*> todo{file};
    while (!todo.empty()) {
      const pb::FileDescriptor* f = todo.back();
      todo.pop_back();
      if (!seen.insert(f).second) continue;
      pb::FileDescriptorProto proto;
      f->CopyTo(&proto);
      // Each file goes out as serialized FileDescriptorProto bytes.
      resp.mutable_file_descriptor_response()->add_file_descriptor_proto(proto.SerializeAsString());
      for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    }
  }

  const pb::DescriptorPool* pool_;
  std::vector<std::string> services_;
};

// Named gates that Slow calls wait on.
class Gates {
 public:
  // Opening is permanent: every current and later wait on this name passes.
  void open(const std::string& name) {
    std::lock_guard lock(mu_);
    open_.insert(name);
    cv_.notify_all();
  }
  // True once the gate opens, false when the call is cancelled first.
  bool wait(const std::string& name, grpc::ServerContext& ctx) {
    // Cancellation does not signal cv_, so the wait wakes every 5 ms to recheck IsCancelled; after
    // 20 s it also returns false.
    std::unique_lock lock(mu_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!open_.contains(name)) {
      if (ctx.IsCancelled() || std::chrono::steady_clock::now() > until) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> open_;
};

class LabService final : public lab::Lab::Service {
 public:
  // Only a reference is kept, so the Gates must outlive the service.
  explicit LabService(Gates& gates) : gates_(gates) {}

  grpc::Status Echo(grpc::ServerContext*, const lab::Sample* req, lab::Sample* resp) override {
    *resp = *req;
    return grpc::Status::OK;
  }

  // Joins the texts with commas in arrival order and counts them: "a" then "b" gives "a,b" with n
  // 2, and no notes gives "" with 0.
  grpc::Status Collect(grpc::ServerContext*, grpc::ServerReader<lab::Note>* reader, lab::Note* resp) override {
    lab::Note n;
    std::string joined;
    int count = 0;
    while (reader->Read(&n)) {
      if (count++ > 0) joined += ",";
      joined += n.text();
    }
    resp->set_text(joined);
    resp->set_n(count);
    return grpc::Status::OK;
  }

  // Sends n notes "reply" numbered 1..n; for n <= 0 it sends none, and it stops early once a write
  // fails.
  grpc::Status Repeat(grpc::ServerContext*, const lab::Note* req, grpc::ServerWriter<lab::Note>* writer) override {
    for (int i = 1; i <= req->n(); ++i) {
      lab::Note n;
      n.set_text("reply");
      n.set_n(i);
      if (!writer->Write(n)) break;
    }
    return grpc::Status::OK;
  }

  // One echoed write per message read, until the client half-closes or a write fails.
  grpc::Status Chat(grpc::ServerContext*, grpc::ServerReaderWriter<lab::Note, lab::Note>* stream) override {
    lab::Note n;
    while (stream->Read(&n))
      if (!stream->Write(n)) break;
    return grpc::Status::OK;
  }

  // Returns INVALID_ARGUMENT whose binary details are a serialized google.rpc.Status holding two
  // Any details: a packed BadRequest, and a type URL with raw bytes for which no message type is
  // defined here.
  grpc::Status Fail(grpc::ServerContext*, const lab::Note*, lab::Note*) override {
    google::rpc::BadRequest bad;
    auto* v = bad.add_field_violations();
    v->set_field("name");
    v->set_description("must not be <empty>");
    google::rpc::Status st;
    st.set_code(grpc::StatusCode::INVALID_ARGUMENT);
    st.set_message("name is required");
    st.add_details()->PackFrom(bad);
    auto* unknown = st.add_details();
    unknown->set_type_url("type.googleapis.com/nowhere.Missing");
    unknown->set_value("\x08\x01");
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "name is required", st.SerializeAsString());
  }

  grpc::Status Slow(grpc::ServerContext* ctx, const lab::Note* req, lab::Note* resp) override {
    // The gate name is the request text; a cancelled or timed-out wait ends CANCELLED.
    if (!gates_.wait(req->text(), *ctx)) return grpc::Status(grpc::StatusCode::CANCELLED, "gate stayed shut");
    resp->set_text("through " + req->text());
    return grpc::Status::OK;
  }

  // Echoes client metadata keys starting with "x-" as "key=value", comma-joined. It then sends
  // initial metadata with keys out of alphabetical order and "alpha" twice, plus one trailing
  // entry.
  grpc::Status Headers(grpc::ServerContext* ctx, const lab::Note*, lab::Note* resp) override {
    std::string seen;
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      if (!key.starts_with("x-")) continue;
      if (!seen.empty()) seen += ",";
      seen += key + "=" + std::string(v.data(), v.size());
    }
    resp->set_text(seen);
    ctx->AddInitialMetadata("zeta", "1");
    ctx->AddInitialMetadata("alpha", "2");
    ctx->AddInitialMetadata("alpha", "3");
    ctx->AddTrailingMetadata("omega", "4");
    return grpc::Status::OK;
  }

  // Returns the request unchanged.
  grpc::Status lower(grpc::ServerContext*, const lab::Note* req, lab::Note* resp) override {
    *resp = *req;
    return grpc::Status::OK;
  }

 private:
  Gates& gates_;
};

// grpc++'s own reflection (v1alpha) for one builder, or none. Loading the
// reflection library registers the plugin for every builder, so it is
// taken out first.
class ProtoReflection final : public grpc::ServerBuilderOption {
 public:
  explicit ProtoReflection(bool wanted) : wanted_(wanted) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  // Plugins are matched by name. The one the library registered for every builder is removed from
  // this builder only, and a fresh one is added back when wanted.
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    auto own = std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>();
    std::erase_if(*plugins, [&](const auto& p) { return p->name() == own->name(); });
    if (wanted_) plugins->push_back(std::move(own));
  }

 private:
  bool wanted_;
};

struct LabOptions {
  bool lab = true;      // offer the Lab service
  bool v1 = true;       // offer reflection v1 (ours)
  bool v1alpha = true;  // offer reflection v1alpha (grpc++'s)
  bool tls = false;
  // Descriptors the v1 reflection answers from, and extra service names it
  // lists; the generated pool and nothing more by default.
  const pb::DescriptorPool* pool = nullptr;
  const std::vector<std::string>* extraServices = nullptr;
  // With tls: the server's certificate (a self-signed one when null), and
  // the CA whose client certificate it requires (none when empty).
  const TestCert* cert = nullptr;
  std::string clientCAPem{};
};

class LabServer {
 public:
  // gates_ is declared before service_, so it exists when the service takes its reference.
  explicit LabServer(LabOptions opts = {}) : service_(gates_) {
    grpc::ServerBuilder b;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (opts.tls) {
      TestCert cert = opts.cert ? *opts.cert : makeSelfSignedCert();
      // An empty clientCAPem means no client certificate is asked for; otherwise one is required
      // and verified against that CA.
      grpc::SslServerCredentialsOptions o(opts.clientCAPem.empty()
                                              ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                              : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      o.pem_root_certs = opts.clientCAPem;
      o.pem_key_cert_pairs.push_back({cert.keyPem, cert.certPem});
      creds = grpc::SslServerCredentials(o);
    }
    // Port 0 lets the system choose. port_ is filled in by BuildAndStart, so target() is
    // meaningful only after construction.
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    std::vector<std::string> names;
    // Listed order: extra names, then lab.Lab, then the v1 and v1alpha reflection names.
    if (opts.extraServices) names = *opts.extraServices;
    if (opts.lab) {
      b.RegisterService(&service_);
      names.push_back("lab.Lab");
    }
    if (opts.v1) names.push_back("grpc.reflection.v1.ServerReflection");
    if (opts.v1alpha) names.push_back("grpc.reflection.v1alpha.ServerReflection");
    // Set in every case, so that with v1alpha off the library's own reflection plugin is removed
    // from this builder.
    b.SetOption(std::make_unique<ProtoReflection>(opts.v1alpha));
    // Built even when v1 is off but registered only when on. It is declared before server_, so it
    // is destroyed after the server.
    reflection_ = std::make_unique<ReflectionV1>(opts.pool ? opts.pool : pb::DescriptorPool::generated_pool(), names);
    if (opts.v1) b.RegisterService(reflection_.get());
    server_ = b.BuildAndStart();
  }
  // Calls still running after one second are cancelled, which releases Slow calls waiting at gates
  // that stayed shut.
  ~LabServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  void openGate(const std::string& name) { gates_.open(name); }

 private:
  Gates gates_;
  LabService service_;
  std::unique_ptr<ReflectionV1> reflection_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace testing_support
