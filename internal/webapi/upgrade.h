#pragma once
// A connection that a handler takes over from the HTTP listener (the event
// WebSocket). Internal to webapi: it carries Beast types.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quorbel::webapi {

struct Upgrade {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;  // bytes read past the request, if any
};

}  // namespace quorbel::webapi
