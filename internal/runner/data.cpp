// Data files of a run: CSV (RFC 4180) and JSON.

#include <string>

#include "json/value.h"
#include "runner/runner.h"

namespace quorbel::runner {

namespace {

using Record = std::vector<std::string>;

std::unexpected<Error> csvError(size_t line, std::string_view what) {
  return fail(std::string("csv line ").append(std::to_string(line)).append(": ").append(what));
}

// Reads the records of text; line counts the physical lines for messages.
Result<std::vector<Record>> csvRecords(std::string_view s) {
  std::vector<Record> out;
  Record rec;
  std::string field;
  size_t line = 1;
  size_t i = 0;
  bool atRecordStart = true;
  while (i < s.size()) {
    // An empty line holds no record; a line of one quoted empty field does.
    if (atRecordStart && (s[i] == '\n' || s.substr(i, 2) == "\r\n")) {
      i += s[i] == '\n' ? 1 : 2;
      ++line;
      continue;
    }
    atRecordStart = false;
    if (s[i] == '"') {
      size_t opened = line;
      ++i;
      while (true) {
        if (i >= s.size()) return csvError(opened, "quoted field not closed");
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (s[i] == '\n') ++line;
        field.push_back(s[i++]);
      }
      if (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r')
        return csvError(line, "text after a closing quote");
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
        if (s[i] == '"') return csvError(line, "quote inside an unquoted field");
        field.push_back(s[i++]);
      }
    }
    rec.push_back(std::move(field));
    field.clear();
    if (i >= s.size()) break;
    if (s[i] == ',') {
      ++i;
      if (i >= s.size()) rec.emplace_back();
      continue;
    }
    // A record ends with CRLF or LF.
    if (s[i] == '\r') {
      if (i + 1 >= s.size() || s[i + 1] != '\n') return csvError(line, "carriage return without line feed");
      ++i;
    }
    ++i;
    ++line;
    out.push_back(std::move(rec));
    rec.clear();
    atRecordStart = true;
  }
  if (!atRecordStart) out.push_back(std::move(rec));
  return out;
}

std::string scalarText(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::String: return v.text;
    case json::Kind::Bool: return v.boolean ? "true" : "false";
    case json::Kind::Number: {
      std::string out;
      json::appendNumber(out, v.number);
      return out;
    }
    default: return "";
  }
}

}  // namespace

Result<std::vector<DataRow>> parseCSV(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto records = csvRecords(text);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return fail("csv: no header row");
  const Record& header = records->front();
  std::vector<DataRow> rows;
  for (size_t r = 1; r < records->size(); ++r) {
    const Record& rec = (*records)[r];
    if (rec.size() != header.size())
      return fail("csv row " + std::to_string(r) + ": " + std::to_string(rec.size()) + " fields, the header has " +
                  std::to_string(header.size()));
    DataRow row;
    for (size_t f = 0; f < rec.size(); ++f) row.emplace_back(header[f], rec[f]);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<DataRow>> parseDataJSON(std::string_view text) {
  auto v = json::parseValue(text);
  if (!v) return wrap("json data", v.error());
  if (v->kind != json::Kind::Array) return fail("json data: not an array of objects");
  std::vector<DataRow> rows;
  for (size_t i = 0; i < v->items.size(); ++i) {
    const json::Value& obj = v->items[i];
    if (obj.kind != json::Kind::Object) return fail("json data: row " + std::to_string(i + 1) + " is not an object");
    DataRow row;
    for (size_t k = 0; k < obj.keys.size(); ++k) {
      const json::Value& item = obj.items[k];
      if (item.kind == json::Kind::Array || item.kind == json::Kind::Object)
        return fail("json data: row " + std::to_string(i + 1) + ": value of " + quote(obj.keys[k]) +
                    " is not a scalar");
      row.emplace_back(obj.keys[k], scalarText(item));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quorbel::runner
