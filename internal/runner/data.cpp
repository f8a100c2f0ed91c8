// Data files of a run: CSV (RFC 4180) and JSON, read a row at a time.

#include <unistd.h>

#include <string>

#include "common/fs.h"
#include "json/value.h"
#include "runner/runner.h"

namespace quorbel::runner {

namespace {

using Record = std::vector<std::string>;

std::unexpected<Error> csvError(size_t line, std::string_view what) {
  return fail(std::string("csv line ").append(std::to_string(line)).append(": ").append(what));
}

// The bytes of a text, or of a file refilled a block at a time so that a
// large file is never held whole.
class ByteStream {
 public:
  explicit ByteStream(std::string_view text) : view_(text) {}
  ByteStream(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // The next byte, or -1 at the end (or after a read error: see error()).
  int peek() {
    if (pos_ == view_.size() && !refill()) return -1;
    return static_cast<unsigned char>(view_[pos_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  const std::string& error() const { return error_; }
  // A UTF-8 byte order mark at the start is no part of the text.
  void dropByteOrderMark() {
    if (peek() >= 0 && view_.substr(pos_).starts_with("\xEF\xBB\xBF")) pos_ += 3;
  }

 private:
  bool refill() {
    if (fd_.get() < 0 || !error_.empty()) return false;
    buf_.resize(kBlock);
    ssize_t n;
    do {
      n = ::read(fd_.get(), buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) error_ = pathErrorText("read", path_, errno);
    if (n <= 0) return false;
    view_ = std::string_view(buf_.data(), static_cast<size_t>(n));
    pos_ = 0;
    return true;
  }

  static constexpr size_t kBlock = 64 * 1024;
  UniqueFd fd_;
  std::string path_;
  std::string buf_;
  std::string_view view_;
  size_t pos_ = 0;
  std::string error_;
};

// Records of CSV text; the line counts the physical lines for messages.
class CSVReader {
 public:
  explicit CSVReader(ByteStream& in) : in_(in) {}

  // The next record into rec: true, or false at the end.
  Result<bool> next(Record& rec) {
    rec.clear();
    auto started = skipEmptyLines();
    if (!started || !*started) return started;
    while (true) {
      if (auto st = readField(rec); !st) return std::unexpected(st.error());
      int c = in_.get();
      if (c < 0) return endOfInput(true);
      if (c == ',') {
        if (in_.peek() < 0) {
          rec.emplace_back();
          return endOfInput(true);
        }
        continue;
      }
      // A record ends with CRLF or LF.
      if (c == '\r' && in_.get() != '\n') return csvError(line_, "carriage return without line feed");
      ++line_;
      return true;
    }
  }

 private:
  Result<bool> endOfInput(bool value) {
    if (!in_.error().empty()) return fail(in_.error());
    return value;
  }

  // An empty line holds no record; a line of one quoted empty field does.
  Result<bool> skipEmptyLines() {
    while (true) {
      int c = in_.peek();
      if (c < 0) return endOfInput(false);
      if (c != '\n' && c != '\r') return true;
      in_.get();
      if (c == '\r' && in_.get() != '\n') return csvError(line_, "carriage return without line feed");
      ++line_;
    }
  }

  Status readField(Record& rec) {
    std::string field;
    if (in_.peek() == '"') {
      size_t opened = line_;
      in_.get();
      while (true) {
        int c = in_.get();
        if (c < 0) return in_.error().empty() ? csvError(opened, "quoted field not closed") : fail(in_.error());
        if (c == '"') {
          if (in_.peek() != '"') break;
          in_.get();
        } else if (c == '\n') {
          ++line_;
        }
        field.push_back(static_cast<char>(c));
      }
      int c = in_.peek();
      if (c >= 0 && c != ',' && c != '\n' && c != '\r') return csvError(line_, "text after a closing quote");
    } else {
      for (int c = in_.peek(); c >= 0 && c != ',' && c != '\n' && c != '\r'; c = in_.peek()) {
        if (c == '"') return csvError(line_, "quote inside an unquoted field");
        field.push_back(static_cast<char>(in_.get()));
      }
    }
    rec.push_back(std::move(field));
    return {};
  }

  ByteStream& in_;
  size_t line_ = 1;
};

// Rows of CSV: the header row names the variables of every row after it.
class CSVRows final : public DataRows {
 public:
  explicit CSVRows(ByteStream in) : in_(std::move(in)), reader_(in_) {}

  // A UTF-8 BOM before the header is dropped.
  Status readHeader() {
    in_.dropByteOrderMark();
    auto more = reader_.next(header_);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail("csv: no header row");
    return {};
  }

  Result<std::optional<DataRow>> next() override {
    auto more = reader_.next(rec_);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::nullopt;
    ++row_;
    if (rec_.size() != header_.size())
      return fail("csv row " + std::to_string(row_) + ": " + std::to_string(rec_.size()) + " fields, the header has " +
                  std::to_string(header_.size()));
    DataRow row;
    row.reserve(rec_.size());
    for (size_t f = 0; f < rec_.size(); ++f) row.emplace_back(header_[f], std::move(rec_[f]));
    return row;
  }

 private:
  ByteStream in_;
  CSVReader reader_;
  Record header_;
  Record rec_;
  size_t row_ = 0;
};

Result<std::unique_ptr<CSVRows>> openCSV(ByteStream in) {
  auto rows = std::make_unique<CSVRows>(std::move(in));
  if (auto st = rows->readHeader(); !st) return std::unexpected(st.error());
  return rows;
}

std::string scalarText(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::String: return std::string(v.text());
    case json::Kind::Bool: return v.boolean() ? "true" : "false";
    case json::Kind::Number: {
      std::string out;
      json::appendNumber(out, v.number());
      return out;
    }
    default: return "";
  }
}

// Rows of a JSON array of objects with scalar values, each read as it is
// asked for.
class JSONRows final : public DataRows {
 public:
  explicit JSONRows(std::string text) : text_(std::move(text)), reader_(text_) {}

  Status open() {
    auto kind = reader_.peek();
    if (!kind) return wrap("json data", kind.error());
    if (*kind != json::Kind::Array) return fail("json data: not an array of objects");
    if (auto st = reader_.beginArray(); !st) return wrap("json data", st.error());
    return {};
  }

  Result<std::optional<DataRow>> next() override {
    auto more = reader_.nextElement();
    if (!more) return wrap("json data", more.error());
    if (!*more) return std::nullopt;
    ++row_;
    size_t start = reader_.offset();
    if (auto st = reader_.skipValue(); !st) return wrap("json data", st.error());
    auto obj = json::parseValue(std::string_view(text_).substr(start, reader_.offset() - start));
    if (!obj) return wrap("json data", obj.error());
    if (obj->kind != json::Kind::Object) return fail("json data: row " + std::to_string(row_) + " is not an object");
    DataRow row;
    for (size_t k = 0; k < obj->keys().size(); ++k) {
      const json::Value& item = obj->items()[k];
      if (item.kind == json::Kind::Array || item.kind == json::Kind::Object)
        return fail("json data: row " + std::to_string(row_) + ": value of " + quote(obj->keys()[k]) +
                    " is not a scalar");
      row.emplace_back(obj->keys()[k].str(), scalarText(item));
    }
    return row;
  }

 private:
  std::string text_;
  json::Reader reader_;
  size_t row_ = 0;
};

Result<std::vector<DataRow>> allRows(DataRows& rows) {
  std::vector<DataRow> out;
  while (true) {
    auto row = rows.next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(std::move(**row));
  }
}

// The rows of the data file at path, from the first.
Result<std::unique_ptr<DataRows>> openRows(const std::string& path) {
  if (path.ends_with(".json")) {
    auto text = readRegularFile(path, kMaxDataFileBytes);
    if (!text) return std::unexpected(text.error());
    auto rows = std::make_unique<JSONRows>(std::move(*text));
    if (auto st = rows->open(); !st) return wrap(path, st.error());
    return rows;
  }
  auto file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  if (file->size > kMaxDataFileBytes) return fail(fileTooLargeText(path, kMaxDataFileBytes));
  auto rows = openCSV(ByteStream(std::move(file->fd), path));
  if (!rows) return wrap(path, rows.error());
  return std::unique_ptr<DataRows>(std::move(*rows));
}

}  // namespace

Result<DataFile> openDataFile(const std::string& path, int64_t limit) {
  auto check = openRows(path);
  if (!check) return std::unexpected(check.error());
  // Every row the run will use is checked before the run starts, so that a
  // bad row fails the run before its first request, as a bad file does.
  DataFile out;
  while (limit <= 0 || out.Rows < limit) {
    auto row = (*check)->next();
    if (!row) return wrap(path, row.error());
    if (!*row) break;
    ++out.Rows;
  }
  if (out.Rows == 0) return fail(path + ": no data rows");
  auto rows = openRows(path);
  if (!rows) return std::unexpected(rows.error());
  out.Reader = std::move(*rows);
  return out;
}

Result<std::vector<DataRow>> parseCSV(std::string_view text) {
  auto rows = openCSV(ByteStream(text));
  if (!rows) return std::unexpected(rows.error());
  return allRows(**rows);
}

Result<std::vector<DataRow>> parseDataJSON(std::string_view text) {
  JSONRows rows{std::string(text)};
  if (auto st = rows.open(); !st) return std::unexpected(st.error());
  return allRows(rows);
}

}  // namespace quorbel::runner
