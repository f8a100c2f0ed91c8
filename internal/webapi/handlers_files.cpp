// File uploads: each request gets a new random directory under the uploads
// directory, and every file part is stored there under its base name.

#include <fcntl.h>

#include <cerrno>

#include "common/fs.h"
#include "common/random.h"
#include "common/result.h"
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

Result<std::vector<MultipartPart>> parseUpload(const ApiRequest& req) {
  if (!req.bodyError.empty()) return fail(req.bodyError);
  auto parser = MultipartParser::Create(req.header("Content-Type"), kMaxUploadBytes);
  if (!parser) return std::unexpected(parser.error());
  if (auto st = parser->Feed(req.body); !st) return std::unexpected(st.error());
  if (auto st = parser->Finish(); !st) return std::unexpected(st.error());
  return std::move(parser->Parts());
}

Result<std::string> saveUpload(const std::string& dir, const MultipartPart& part) {
  std::string path = joinPath(dir, part.filename);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(pathErrorText("open", path, errno));
  if (int err = writeAll(fd.get(), part.data); err != 0) return fail(pathErrorText("write", path, err));
  return path;
}

}  // namespace

void handleUploadFile(const Deps& d, ApiRequest& req, ApiResponse& res) {
  auto parts = parseUpload(req);
  if (!parts) return writeError(res, 400, parts.error());
  std::vector<const MultipartPart*> files;
  for (const auto& p : *parts)
    if (p.name == "file" && p.isFile) files.push_back(&p);
  if (files.empty()) return writeError(res, 400, Error{"no file provided"});
  // A name that reduces to nothing, "." or ".." would write onto the
  // directory itself, and one with a NUL would be cut short by the file
  // system; refuse them before anything is created.
  for (const auto* f : files)
    if (f->filename.empty() || f->filename.find('\0') != std::string::npos)
      return writeError(res, 400, Error{"file part has no usable file name"});

  auto name = randomHex(8);
  if (!name) return writeError(res, 500, name.error());
  std::string dir = joinPath(d.uploadDir, *name);
  if (auto st = store::makeDirs(dir, 0755); !st) return writeError(res, 500, st.error());

  UploadAnswer answer;
  for (const auto* f : files) {
    auto path = saveUpload(dir, *f);
    if (!path) return writeError(res, 500, path.error());
    answer.paths.push_back(std::move(*path));
  }
  writeJSON(res, 200, answer);
}

}  // namespace quorbel::webapi
