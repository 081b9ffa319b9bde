// The request guard in front of every route, as a table and against the running server.
#include "web/guard.h"

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/test_app.h"

namespace {

// Builds a request in memory, with no socket or parser involved, so the table below can hand the
// guard header combinations directly. path and target get the same text, so these requests carry
// no query string.
httplib::Request request(std::string method, std::string path, httplib::Headers headers) {
  httplib::Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = path;
  r.headers = std::move(headers);
  return r;
}

}  // namespace

// Calls web::check_request directly, with no server running. Most rows change one thing in a
// request that would otherwise pass, so the expected status points to a single rule.
TEST(RequestGuard, RefusesForeignHostsOriginsAndOversizedRequests) {
  // Nothing listens on this port. It is only the number the guard compares with, so it must match
  // the port written in own and in the accepted Host and Origin values.
  const int port = 5057;
  const std::string own = "127.0.0.1:5057";
  struct Case {
    const char* what;
    httplib::Request req;
    int want;  // 0: let through
  };
  // The limits are tested from both sides: a slash plus 255 letters makes a path of 256 characters
  // and passes, one more gives 414; a declared length of 65536 passes and 65537 gives 413. The
  // body rows set only headers, so the verdict comes from the declared length alone.
  const Case cases[] = {
      {"own host", request("GET", "/", {{"Host", own}}), 0},
      {"localhost alias", request("GET", "/", {{"Host", "localhost:5057"}}), 0},
      {"rebinding host", request("GET", "/", {{"Host", "evil.example:5057"}}), 403},
      {"other port", request("GET", "/", {{"Host", "127.0.0.1:8080"}}), 403},
      {"no host", request("GET", "/", {}), 403},
      {"same-origin post", request("POST", "/api/hit", {{"Host", own}, {"Origin", "http://127.0.0.1:5057"}}), 0},
      {"foreign origin post", request("POST", "/api/hit", {{"Host", own}, {"Origin", "http://evil.example"}}), 403},
      {"opaque origin post", request("POST", "/sesi/mulai", {{"Host", own}, {"Origin", "null"}}), 403},
      {"foreign referer post", request("POST", "/sesi/mulai", {{"Host", own}, {"Referer", "http://evil.example/page"}}),
       403},
      {"own referer post", request("POST", "/sesi/mulai", {{"Host", own}, {"Referer", "http://127.0.0.1:5057/x"}}), 0},
      {"foreign origin get is only a read", request("GET", "/api/state", {{"Host", own}, {"Origin", "http://e.x"}}), 0},
      {"plain client post without origin", request("POST", "/api/hit", {{"Host", own}}), 0},
      {"long path", request("GET", "/" + std::string(256, 'a'), {{"Host", own}}), 414},
      {"path at the limit", request("GET", "/" + std::string(255, 'a'), {{"Host", own}}), 0},
      {"chunked body", request("POST", "/api/hit", {{"Host", own}, {"Transfer-Encoding", "chunked"}}), 411},
      {"large body", request("POST", "/api/hit", {{"Host", own}, {"Content-Length", "65537"}}), 413},
      {"body at the cap", request("POST", "/api/hit", {{"Host", own}, {"Content-Length", "65536"}}), 0},
      {"odd length", request("POST", "/api/hit", {{"Host", own}, {"Content-Length", "-1"}}), 400},
  };
  for (const auto& c : cases) {
    auto refusal = web::check_request(c.req, port);
    // An empty result means the request may go on; it is mapped to 0 so one column covers both
    // outcomes.
    EXPECT_EQ(refusal ? refusal->status : 0, c.want) << c.what;
  }

  // With Host this makes 101 headers. The Host is a valid one, so the refusal can only come from
  // their number.
  httplib::Headers flood{{"Host", own}};
  for (int i = 0; i < 100; ++i) flood.emplace("X-Filler-" + std::to_string(i), "x");
  auto refusal = web::check_request(request("GET", "/", flood), port);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 431);
}

// Sends raw bytes to a running server, so the order of parsing, refusing and closing is tested as
// well as the verdict.
TEST(RequestGuard, HostileRequestsAreAnsweredAndTheServerKeepsServing) {
  testsupport::TestApp app;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  std::string flood;
  // These 500 lines add up to about 8 KB, well below the 32 KiB allowed for a head, so the 431 is
  // due to the header count and not the size.
  for (int i = 0; i < 500; ++i) flood += "X-Filler-" + std::to_string(i) + ": x\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int want;
  };
  // The oversized body row announces 10000000 bytes but sends one, so the 413 has to come from the
  // header without waiting for the rest.
  const Case cases[] = {
      {"very long path (regex routing would overflow)",
       "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"long path under the library's own limit",
       "GET /sesi/" + std::string(300, 'x') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"chunked body",
       "POST /api/hit HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
           "100000\r\n" +
           std::string(2000, '[') + "\r\n",
       411},
      {"oversized body",
       "POST /api/hit HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n{",
       413},
      {"header flood", "GET /api/version HTTP/1.1\r\n" + host + flood + "\r\n", 431},
      {"dns rebinding", "GET /api/state HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403},
      {"cross-site post",
       "POST /sesi/mulai HTTP/1.1\r\n" + host +
           "Origin: http://attacker.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 11\r\n\r\ntarget=fooo",
       403},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a connection closed in one row cannot satisfy the check of
    // the next.
    bool closed = false;
    std::string reply = testsupport::raw_exchange(app.port(), c.bytes, 3000, &closed);
    EXPECT_EQ(testsupport::status_of(reply), c.want) << c.what << ": " << reply.substr(0, 200);
    // The refused request's unread rest must never be taken for a request of its own.
    EXPECT_TRUE(closed) << c.what;
  }
  // A refused request's unread body must not be served as a request of its own.
  const std::string smuggled = "POST /sesi/mulai HTTP/1.1\r\n" + host +
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\n"
                               "target=foo&x=";
  // The outer Content-Length covers the whole inner request. The inner one has the right Host and
  // no Origin, so it would pass the guard if the server read it as the next request on this
  // connection.
  std::string outer = "POST /api/hit HTTP/1.1\r\n" + host +
                      "Origin: http://attacker.example\r\nContent-Length: " + std::to_string(smuggled.size()) +
                      "\r\n\r\n" + smuggled;
  bool closed = false;
  std::string answer = testsupport::raw_exchange(app.port(), outer, 3000, &closed);
  EXPECT_EQ(testsupport::status_of(answer), 403);
  // The search starts at index 1 to skip the status line of the 403 itself; another match would
  // mean the inner request got an answer too.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  EXPECT_TRUE(closed);

  // Refused /api/ requests still answer in JSON.
  std::string reply = testsupport::raw_exchange(app.port(), "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << reply;

  // Nothing got through: no session was started by the cross-site post, and the server serves.
  EXPECT_FALSE(app.live().current());
  auto res = app.client().Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"version":"1.0.0"})");
}

// A session is started first because a recorded hit then raises jumlah, which gives the final
// check for 0 its meaning.
TEST(RequestGuard, DeeplyNestedJsonIsRefusedWithoutRecording) {
  testsupport::TestApp app;
  testsupport::write_file(app.data_dir() / "paper_calib.json", R"({"points": [[0,0],[1,0],[1,1],[0,1]]})");
  auto c = app.client();
  ASSERT_TRUE(c.Post("/sesi/mulai", "target=kertas", "application/x-www-form-urlencoded"));
  // The brackets balance, 100 opened and 100 closed, so the text is well-formed JSON and the 400
  // is not caused by a syntax error.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  auto res = c.Post("/api/hit", "{\"nilai\": " + deep + "}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(app.live().state_dict()["jumlah"], 0);
}
