// File uploads: each request gets a new random directory under the uploads
// directory, and every file part is stored there under its base name. The
// parts go to their files as the body arrives, so an upload never sits in
// memory whole.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "common/fs.h"
#include "common/random.h"
#include "common/result.h"
#include "common/utf8.h"
#include "store/workspace.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/multipart.h"

namespace quorbel::webapi {

namespace {

struct UploadAnswer {
  std::vector<std::string> paths;
};
constexpr auto jsonFields(std::type_identity<UploadAnswer>) {
  return std::tuple{json::field("paths", &UploadAnswer::paths)};
}

// Uploads hold whatever the user sends, credentials included: owner only.
constexpr mode_t kUploadDirMode = 0700;
constexpr mode_t kUploadFileMode = 0600;

// Stores the file parts named "file" while they arrive. Nothing is created
// before the first of them, and nothing more once something failed; the
// request's answer then comes from the first failure, in the order of the
// checks the upload makes (see handleUploadFile).
class UploadSink final : public PartSink {
 public:
  explicit UploadSink(std::string uploadDir) : uploadDir_(std::move(uploadDir)) {}

  void begin(const MultipartPart& part) override {
    fd_.reset();
    if (part.name != "file" || !part.isFile) return;
    sawFile_ = true;
    if (badName_ || failure_) return;
    // A name that reduces to nothing, "." or ".." would write onto the
    // directory itself, and one with a NUL would be cut short by the file
    // system.
    if (part.filename.empty() || part.filename.find('\0') != std::string::npos) {
      badName_ = true;
      return;
    }
    if (dir_.empty() && !makeDir()) return;
    // Stored under the name that the answer shows, which is valid UTF-8.
    path_ = joinPath(dir_, toValidUTF8(part.filename));
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kUploadFileMode));
    if (fd_.get() < 0) {
      failure_ = Error{pathErrorText("open", path_, errno)};
      return;
    }
    created_.insert(path_);
    paths_.push_back(path_);
  }

  void data(std::string_view bytes) override {
    if (fd_.get() < 0) return;
    if (int err = writeAll(fd_.get(), bytes); err != 0) {
      failure_ = Error{pathErrorText("write", path_, err)};
      fd_.reset();
    }
  }

  bool sawFile() const { return sawFile_; }
  bool badName() const { return badName_; }
  const std::optional<Error>& failure() const { return failure_; }

  // The stored paths, in the order of the parts; the last file closed.
  std::vector<std::string> done() {
    fd_.reset();
    return std::move(paths_);
  }

  // Removes every file and directory this upload created. The uploads
  // directory goes only while empty: another upload may be filling it.
  void discard() {
    fd_.reset();
    for (const auto& p : created_) ::unlink(p.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    if (madeUploadDir_) ::rmdir(uploadDir_.c_str());
  }

 private:
  bool makeDir() {
    auto name = randomHex(8);
    if (!name) {
      failure_ = name.error();
      return false;
    }
    std::string dir = joinPath(uploadDir_, *name);
    madeUploadDir_ = ::access(uploadDir_.c_str(), F_OK) != 0;
    if (auto st = store::makeDirs(dir, kUploadDirMode); !st) {
      failure_ = st.error();
      return false;
    }
    dir_ = std::move(dir);
    return true;
  }

  std::string uploadDir_;
  std::string dir_;  // empty until the first file part
  std::string path_;
  UniqueFd fd_;
  std::set<std::string> created_;
  std::vector<std::string> paths_;
  bool sawFile_ = false;
  bool badName_ = false;
  bool madeUploadDir_ = false;
  std::optional<Error> failure_;
};

// Hands the whole body to feed, piece by piece. The body is read to its end
// even after the form failed, since a body over the limit or cut off is
// what the answer must report then.
Status readBody(ApiRequest& req, const std::function<void(std::string_view)>& feed) {
  if (!req.bodyReader) {
    if (!req.bodyError.empty()) return fail(req.bodyError);
    feed(req.body);
    return {};
  }
  while (true) {
    auto piece = req.bodyReader->next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return {};
    feed(*piece);
  }
}

}  // namespace

void handleUploadFile(const Deps& d, ApiRequest& req, ApiResponse& res) {
  UploadSink sink(d.uploadDir);
  auto parser = MultipartParser::Create(req.header("Content-Type"), kMaxUploadBytes, &sink);
  Status parsed = parser ? Status{} : Status(std::unexpected(parser.error()));
  Status body = readBody(req, [&](std::string_view piece) {
    if (parsed) parsed = parser->Feed(piece);
  });
  if (parsed && body) parsed = parser->Finish();

  auto refuse = [&](int status, const Error& err) {
    sink.discard();
    writeError(res, status, err);
  };
  if (!body) return refuse(req.bodyReader ? req.bodyReader->failureStatus() : 400, body.error());
  if (!parsed) return refuse(400, parsed.error());
  if (!sink.sawFile()) return refuse(400, Error{"no file provided"});
  if (sink.badName()) return refuse(400, Error{"file part has no usable file name"});
  if (sink.failure()) return refuse(500, *sink.failure());
  writeJSON(res, 200, UploadAnswer{sink.done()});
}

}  // namespace quorbel::webapi
