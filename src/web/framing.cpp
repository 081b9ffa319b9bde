#include "web/framing.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace web {

namespace {

// RFC 9110 token characters (method and header names).
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return is_tchar(c); });
}

// Field values may carry visible characters, blanks and bytes above 0x7F; no other control
// characters (a lone CR or a NUL would be read differently by different parsers).
bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::size_t> parse_length(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

Refusal bad_request() { return Refusal{400, "request_salah"}; }

}  // namespace

HeadScanner::State HeadScanner::refuse(int status, const char* error) {
  refusal_ = Refusal{status, error};
  return State::Refused;
}

HeadScanner::State HeadScanner::scan(std::string_view b) {
  for (; pos_ < b.size(); ++pos_) {
    // Counted from the first byte, stray blank lines included, so they cannot go on forever.
    if (pos_ >= kMaxHeadBytes) return refuse(431, "header_terlalu_besar");
    if (b[pos_] != '\n') {
      if (pos_ - line_start_ + 2 > kMaxLineBytes)  // this byte and at least the LF still to come
        return refuse(lines_ == 0 ? 414 : 431, lines_ == 0 ? "uri_terlalu_panjang" : "header_terlalu_besar");
      continue;
    }
    // Lines end in CRLF; a bare LF is read as a line end by some parsers and not by others.
    if (pos_ == line_start_ || b[pos_ - 1] != '\r') return refuse(400, "request_salah");
    const std::size_t next = pos_ + 1;
    if (pos_ - 1 == line_start_) {  // a blank line
      if (lines_ == 0) {
        // Left behind by a client after an earlier body; not a request of its own.
        line_start_ = start_ = next;
        continue;
      }
      end_ = next;
      pos_ = next;
      return State::Complete;
    }
    if (++lines_ > kMaxHeaders + 1) return refuse(431, "header_terlalu_banyak");
    line_start_ = next;
  }
  return State::NeedMore;
}

std::variant<RequestHead, Refusal> parse_head(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    std::size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos || eol == at) break;  // the blank line ends the head
    lines.push_back(head.substr(at, eol - at));
    at = eol + 2;
  }
  if (lines.empty()) return bad_request();

  RequestHead out;
  const std::string_view request_line = lines[0];
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) return bad_request();
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return bad_request();
  if (!std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c != 0x7F; }))
    return bad_request();
  out.method = method;
  out.target = target;
  out.version = version;

  std::optional<std::size_t> length;
  int hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A line starting with a blank continues the previous one (obsolete folding): refused,
    // as it hides one header inside another for parsers that do not unfold.
    if (line.front() == ' ' || line.front() == '\t') return bad_request();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad_request();
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (!is_token(name) || !is_field_value(value)) return bad_request();

    const std::string key = lower(name);
    if (key == "transfer-encoding") return Refusal{411, "chunked_ditolak"};
    if (key == "content-length") {
      auto n = parse_length(value);
      if (!n || (length && *length != *n)) return Refusal{400, "content_length_salah"};
      length = n;
      continue;
    }
    if (key == "content-encoding" && lower(value) != "identity") return Refusal{415, "content_encoding_ditolak"};
    if (key == "host" && ++hosts > 1) return bad_request();
    if (key == "expect" && lower(value) == "100-continue") {
      out.expect_continue = true;
      continue;
    }
    out.headers.emplace_back(name, value);
  }
  out.content_length = length.value_or(0);
  if (out.content_length > kMaxBodyBytes) return Refusal{413, "body_terlalu_besar"};
  return out;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string normalised_head(const RequestHead& head) {
  std::string out;
  out.reserve(256);
  out.append(head.method).append(" ").append(head.target).append(" ").append(head.version).append("\r\n");
  for (const auto& [name, value] : head.headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(head.content_length)).append("\r\n\r\n");
  return out;
}

}  // namespace web
