/*
 * Turns a request head and its body into the httplib::Request the routes read, and writes the head
 * of the answer going back. build_request moves the strings over, decodes path and query with the
 * helpers of web/request.h, and for a multipart body has parse_multipart cut req.body into
 * req.files. On the way out, answer_head copies the route's headers but states length and
 * connection handling itself, from its arguments. Nothing is remembered between calls except a
 * constant table of file types.
 */
#include "web/message.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "web/request.h"

namespace web {

namespace {

std::string message_lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F may be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view message_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The size test keeps a lone quote character from being taken as both the opening and the closing
// one.
std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The value of `name` among the ";"-separated parameters of a header value (after its first
// item): boundary=... of a Content-Type, name=... of a Content-Disposition.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // Starts at the first ';', so the leading item ("form-data", "multipart/form-data") is never
  // taken for a parameter. Only the names in the header are lowered before comparing, so `name`
  // must be passed in lower case.
  std::size_t at = value.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = value.find(';', at + 1);
    const std::string_view item =
        message_trim(value.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    // Split at the first '=', so a boundary that itself contains '=' stays whole.
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && message_lower(message_trim(item.substr(0, eq))) == name)
      return std::string(unquote(message_trim(item.substr(eq + 1))));
    at = next;
  }
  return std::nullopt;
}

// multipart/form-data: the parts between the boundary lines, each with its own small head.
// The body is already whole and at most 64 KiB, so it is cut up in place.
bool parse_multipart(std::string_view body, const std::string& boundary, httplib::MultipartFormDataMap& files) {
  // 70 characters is the longest boundary the MIME standard allows. An empty one would make every
  // "--" in the body a delimiter.
  if (boundary.empty() || boundary.size() > 70) return false;
  const std::string delimiter = "--" + boundary;
  // The CRLF before a boundary line belongs to the boundary and not to the content, so it is part
  // of what is searched for and stays out of the part.
  const std::string separator = "\r\n" + delimiter;
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return false;
  pos += delimiter.size();
  for (;;) {
    // pos is always just behind a delimiter that was found, so it is at most body.size() and
    // substr cannot throw. A body that stops there yields an empty view and is refused by the next
    // test.
    if (body.substr(pos, 2) == "--") return true;  // the closing boundary
    if (body.substr(pos, 2) != "\r\n") return false;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return false;
    // Skips the CRLF after the boundary and keeps the one ending the last header line, so each
    // line in the loop below ends in CRLF. With pos 3 and head_end 9 this is the six bytes "A:
    // b\r\n".
    const std::string_view head = body.substr(pos + 2, head_end - pos - 2 + 2);
    const std::size_t content_start = head_end + 4;
    const std::size_t content_end = body.find(separator, content_start);
    // Without a following boundary the part is cut short, and the whole form is refused rather
    // than taking the rest as content.
    if (content_end == std::string_view::npos) return false;

    httplib::MultipartFormData part;
    bool disposition = false;
    for (std::size_t at = 0; at < head.size();) {
      std::size_t eol = head.find("\r\n", at);
      if (eol == std::string_view::npos) eol = head.size();
      const std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        if (line.empty()) continue;
        return false;
      }
      const std::string name = message_lower(message_trim(line.substr(0, colon)));
      const std::string_view value = message_trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        if (message_lower(value.substr(0, value.find(';'))) != "form-data") return false;
        disposition = true;
        part.name = header_param(value, "name").value_or("");
        // An absent filename becomes empty, which is how form_field and request_text_valid tell an
        // ordinary field from an uploaded file.
        part.filename = header_param(value, "filename").value_or("");
      } else if (name == "content-type") {
        part.content_type = value;
      }
    }
    if (!disposition || part.name.empty()) return false;
    part.content = body.substr(content_start, content_end - content_start);
    // The key is copied first, because the part that holds the name is moved from in the same
    // call.
    std::string key = part.name;
    files.emplace(std::move(key), std::move(part));
    pos = content_end + separator.size();
  }
}

}  // namespace

bool build_request(RequestHead&& head, std::string&& body, httplib::Request& req) {
  req.method = std::move(head.method);
  req.version = std::move(head.version);
  req.target = std::move(head.target);
  // Taken from req.target, as head.target has been moved from. The offset belongs to the undecoded
  // target; decoding first could turn a "%3F" inside the path into a false query start.
  const std::size_t query = req.target.find('?');
  req.path = decode_url(target_path(req.target), false);
  if (query != std::string::npos) req.params = parse_query(std::string_view(req.target).substr(query + 1));
  for (auto& [name, value] : head.headers) req.headers.emplace(std::move(name), std::move(value));
  // parse_head keeps Content-Length out of head.headers, so this adds the only one, also for a
  // request that sent none.
  req.headers.emplace("Content-Length", std::to_string(head.content_length));
  req.body = std::move(body);

  const std::string type = req.get_header_value("Content-Type");
  if (message_lower(message_trim(type.substr(0, type.find(';')))) == "multipart/form-data")
    return parse_multipart(req.body, header_param(type, "boundary").value_or(""), req.files);
  return true;
}

// HTTP/1.1 stays open unless the client says "close"; HTTP/1.0 closes unless it says "keep-alive".
// The header's whole value is compared, in any letter case.
bool keep_alive_requested(const httplib::Request& req) {
  const std::string connection = message_lower(req.get_header_value("Connection"));
  if (connection == "close") return false;
  return req.version != "HTTP/1.0" || connection == "keep-alive";
}

std::string answer_head(const httplib::Response& res, std::optional<std::size_t> length, bool close,
                        std::chrono::seconds keep_alive) {
  std::string out;
  out.reserve(512);
  out.append("HTTP/1.1 ").append(std::to_string(res.status)).append(" ").append(status_text(res.status)).append("\r\n");
  for (const auto& [name, value] : res.headers) {
    const std::string key = message_lower(name);
    // These headers are decided below from `length`, `close` and `keep_alive`. Letting a route's
    // copy through could give the client two conflicting statements of where the body ends.
    if (key == "connection" || key == "content-length" || key == "keep-alive" || key == "transfer-encoding") continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  // An unknown length counts as having a body; only a length known to be 0 goes without a default
  // type.
  if (!res.has_header("Content-Type") && (!length || *length > 0)) out.append("Content-Type: text/plain\r\n");
  if (length) out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  if (close)
    out.append("Connection: close\r\n");
  else
    out.append("Connection: Keep-Alive\r\nKeep-Alive: timeout=")
        .append(std::to_string(keep_alive.count()))
        .append("\r\n");
  out.append("\r\n");
  return out;
}

// Answers string literals, so the pointer stays valid and must not be freed. A code not listed
// still gets a phrase: "OK" below 400, "Error" from 400 up.
const char* status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

std::string static_content_type(std::string_view file_name) {
  // The last dot counts, so "app.min.js" gives "js". A name without a dot gives an empty
  // extension, which matches no entry and falls through to application/octet-stream.
  const std::size_t dot = file_name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : message_lower(file_name.substr(dot + 1));
  // Built once, on the first call. The views point at literals, so they outlive it; extensions
  // must be entered in lower case, as `ext` is lowered before the comparison.
  static const std::vector<std::pair<std::string_view, std::string_view>> kTypes = {
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

}  // namespace web
