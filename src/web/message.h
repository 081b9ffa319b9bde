// The request record the routes read, built once from the head and body the connection layer
// has already read and checked (web/framing.h), and the bytes of an answer's head. Only the HTTP
// library's public data types are used (Request, Response, MultipartFormData): the library
// neither parses nor writes anything here, so no request is read twice and no library version's
// internals are relied on. Called by the server (web/server.cpp) for every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "web/framing.h"

namespace web {

// Method, target, version, decoded path, query parameters, headers (Content-Length always
// stated), body, and the fields and files of a multipart form. False when a body declared as
// multipart cannot be read: the request is then refused rather than routed with no fields.
bool build_request(RequestHead&& head, std::string&& body, httplib::Request& req);

// Whether the client asked to keep the connection open after this request.
bool keep_alive_requested(const httplib::Request& req);

// The status line and headers of `res`, with Content-Type (text/plain when a body has none),
// Content-Length when `length` is known (otherwise the body runs until the connection closes)
// and Connection. The caller's own Connection and Content-Length headers are left out.
std::string answer_head(const httplib::Response& res, std::optional<std::size_t> length, bool close,
                        std::chrono::seconds keep_alive);

const char* status_text(int status);

// The Content-Type for a file served under /static/, by its extension.
std::string static_content_type(std::string_view file_name);

}  // namespace web
