// The request record as the routes read it, built from a head and body the connection layer has
// already framed: decoded path and query, forms and multipart parts, and the query helpers.
#include "web/message.h"

#include <gtest/gtest.h>

#include "web/request.h"

namespace {

// Every record starts as a POST over HTTP/1.1. The length is not worked out from any body, so a
// caller that passes one must give its size as well.
web::RequestHead head(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::size_t length = 0) {
  web::RequestHead h;
  h.method = "POST";
  h.target = std::move(target);
  h.version = "HTTP/1.1";
  h.headers = std::move(headers);
  h.content_length = length;
  return h;
}

}  // namespace

TEST(RequestRecord, PathQueryAndHeadersAreReadOnce) {
  httplib::Request req;
  // In the target, %62 is the letter b, so the path reads "/sesi/baru" while the target keeps the
  // escape as sent. In the query, %C3%AD becomes the two bytes of one accented letter and the plus
  // becomes a space.
  ASSERT_TRUE(
      web::build_request(head("/sesi/%62aru?nama=Bud%C3%AD+S&x=1&=tanpa-nama&kosong", {{"host", "a"}}), "", req));
  EXPECT_EQ(req.path, "/sesi/baru");
  EXPECT_EQ(req.target, "/sesi/%62aru?nama=Bud%C3%AD+S&x=1&=tanpa-nama&kosong");
  EXPECT_EQ(req.get_param_value("nama"), "Bud\xC3\xAD S");
  EXPECT_EQ(req.get_param_value("x"), "1");
  EXPECT_TRUE(req.has_param("kosong"));
  // The query holds four pairs: nama, x, one with an empty name and kosong. Dropping the nameless
  // one leaves three, and kosong counts although it has no equals sign.
  EXPECT_EQ(req.params.size(), 3u) << "a pair without a name is no parameter";
  EXPECT_EQ(req.get_header_value("Host"), "a") << "header names are matched without case";
  // The head lists only host, so this value can only come from content_length, which the helper
  // leaves at 0.
  EXPECT_EQ(req.get_header_value("Content-Length"), "0");
}

TEST(RequestRecord, MultipartFormsGiveFieldsAndFilesOrAreRefused) {
  const std::string type = "multipart/form-data; boundary=\"XyZ\"";
  struct Case {
    const char* what;
    std::string body;
    bool readable;
    std::size_t parts;
  };
  // The JSON file has a CRLF inside its content, so a parser that ended a part at the first line
  // break, not at the boundary, would fail the last check of this test.
  const std::string good =
      "--XyZ\r\nContent-Disposition: form-data; name=\"nama\"\r\n\r\nBudi\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"berkas\"; filename=\"a.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{\"a\":\r\n1}\r\n"
      "--XyZ--\r\n";
  // The parts column is compared only for readable bodies; the 0 in the refused rows is never
  // looked at.
  const Case cases[] = {
      {"two parts", good, true, 2},
      {"empty form", "--XyZ--\r\n", true, 0},
      {"no closing boundary", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nBudi", false, 0},
      {"part without a name", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--", false, 0},
      {"part without a disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--", false, 0},
      {"other boundary", "--abc\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--abc--", false, 0},
      {"not multipart at all", "nama=Budi", false, 0},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    EXPECT_EQ(
        web::build_request(head("/sesi/mulai", {{"Content-Type", type}}, c.body.size()), std::string(c.body), req),
        c.readable)
        << c.what;
    if (!c.readable) continue;
    EXPECT_EQ(req.files.size(), c.parts) << c.what;
  }
  httplib::Request req;
  ASSERT_TRUE(web::build_request(head("/x", {{"Content-Type", type}}, good.size()), std::string(good), req));
  EXPECT_EQ(web::form_field(req, "nama"), "Budi");
  EXPECT_EQ(web::form_field(req, "berkas"), std::nullopt) << "a file is no form field";
  const auto& file = req.files.find("berkas")->second;
  EXPECT_EQ(file.filename, "a.json");
  EXPECT_EQ(file.content_type, "application/json");
  EXPECT_EQ(file.content, "{\"a\":\r\n1}");
}

TEST(RequestRecord, EncodedQueryValuesReadBackAsSent) {
  // Each value stresses one point: a bare & or = would split the pair, a lone % looks like an
  // escape, and the empty value must still count as a parameter. The trailing z=1 gives a value
  // that leaks past its end something to run into.
  for (std::string value : {"baja", "a b&c=d", "100%", "Bud\xC3\xAD/?#+", ""}) {
    const auto params = web::parse_query("perlu=" + web::encode_query_param(value) + "&z=1");
    ASSERT_EQ(params.count("perlu"), 1u) << value;
    EXPECT_EQ(params.find("perlu")->second, value);
  }
  EXPECT_EQ(web::encode_query_param("a b&c"), "a%20b%26c");
  // Neither escape can be decoded: zz is not hexadecimal, and %4 ends after one digit.
  EXPECT_EQ(web::decode_url("%zz%4", false), "%zz%4") << "broken escapes stay as they are";
  // With false a plus stays a plus, unlike in the query of the first test, where it became a
  // space.
  EXPECT_EQ(web::decode_url("a+b", false), "a+b");
}
