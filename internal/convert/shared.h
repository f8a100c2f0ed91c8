#pragma once
// Helpers the readers share: looking things up in a document tree, and the
// parts of a request that every format fills the same way. Internal to the
// package.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "model/model.h"

namespace quorbel::convert {

// The member under key of an object (the last when it repeats), or nullptr
// for a missing key or a value that is not an object.
const json::Value* member(const json::Value* v, std::string_view key);
// The text of a string, or of a number or bool written as JSON; fallback
// for anything else.
std::string textOf(const json::Value* v, std::string_view fallback = "");
bool isObject(const json::Value* v);
bool isArray(const json::Value* v);
// The elements of an array; none for anything else.
std::span<const json::Value> elements(const json::Value* v);

// "line L, column C" of a byte offset.
std::string positionOf(std::string_view text, size_t offset);

// Records with the fields an import fills; the rest empty.
model::Auth basicAuth(std::string user, std::string pass);
// A "digest" or "ntlm" record; an NTLM user "DOMAIN\\user" is split.
model::Auth challengeAuth(std::string type, std::string user, std::string pass);
model::Auth bearerAuth(std::string token);
model::Auth apiKeyAuth(std::string name, std::string value, std::string in);
model::FormField formField(bool enabled, std::string key, std::string value, std::string type);
model::Collection namedCollection(std::string name);
model::Environment namedEnvironment(std::string name, std::vector<model::KV> vars);

// A request of the HTTP protocol with every list present.
model::Request newRequest(std::string method, std::string url);
// "METHOD /path" for a request without a better name.
std::string defaultName(std::string_view method, std::string_view url);

// Moves the query of req.URL into rows (decoded, enabled). A query that does
// not decode cleanly stays in the URL. A fragment is dropped with a warning.
void splitQuery(model::Request& req, std::vector<std::string>& warnings);
// Rows of a form-encoded text; nullopt when a pair does not decode.
std::optional<std::vector<model::KV>> formRows(std::string_view text);

// Gives req a body from its text and media type: JSON, XML, HTML,
// JavaScript and plain text become raw with their language (dropping a
// Content-Type header that says exactly what the language implies);
// form-encoded text becomes rows; anything else stays raw with its header.
void setTextBody(model::Request& req, std::string_view mediaType, std::string text);
// The Content-Type header of req, "" when it has none.
std::string contentTypeOf(const model::Request& req);
// The raw language of a media type ("json" for application/json and any
// "+json"), "" when there is none.
std::string rawLangOf(std::string_view mediaType);
// The media type the engine sends for a raw language; "" for none.
std::string_view mediaTypeOfLang(std::string_view lang);

}  // namespace quorbel::convert
