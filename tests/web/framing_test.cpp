// How requests are cut out of the byte stream: bodies only by Content-Length, every line and the
// whole head capped, requests sent back to back answered in order, and no client able to make
// the server hold its bytes in memory.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/test_app.h"

namespace {

using testsupport::complete_responses;
using testsupport::RawConnection;

// A running app with a paper session, so /api/hit records what reaches it.
class HttpFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::write_file(app.data_dir() / "paper_calib.json", R"({"points": [[0,0],[1,0],[1,1],[0,1]]})");
    ASSERT_TRUE(app.client().Post("/sesi/mulai", "target=kertas", "application/x-www-form-urlencoded"));
    ASSERT_TRUE(app.live().current());
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n"; }
  nlohmann::ordered_json state() { return app.live().state_dict(); }

  testsupport::TestApp app;
};

// Peak resident memory of this process (server and test together) since the last reset.
std::size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace

TEST_F(HttpFraming, MalformedOrOversizedHeadsAreRefusedAndTheConnectionClosed) {
  const std::string h = host();
  std::string many_headers, big_head;
  for (int i = 0; i < 65; ++i) many_headers += "X-N" + std::to_string(i) + ": x\r\n";
  for (int i = 0; i < 8; ++i) big_head += "X-Big" + std::to_string(i) + ": " + std::string(5000, 'b') + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int want;
  };
  const Case cases[] = {
      {"request line over 8 KiB", "GET /api/state?x=" + std::string(9000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414},
      {"header line over 8 KiB", "GET /api/state HTTP/1.1\r\n" + h + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n",
       431},
      {"more than 64 headers", "GET /api/state HTTP/1.1\r\n" + h + many_headers + "\r\n", 431},
      {"head over 32 KiB", "GET /api/state HTTP/1.1\r\n" + h + big_head + "\r\n", 431},
      {"bare line feeds", "GET /api/state HTTP/1.1\n" + h + "\n", 400},
      {"folded header", "GET /api/state HTTP/1.1\r\n" + h + "X-A: 1\r\n  folded\r\n\r\n", 400},
      {"NUL in a header", "GET /api/state HTTP/1.1\r\n" + h + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"two Host headers", "GET /api/state HTTP/1.1\r\n" + h + "Host: evil.example\r\n\r\n", 400},
      {"not HTTP/1.x", "GET /api/state HTTP/2.0\r\n" + h + "\r\n", 400},
      {"no request line", "HELLO\r\n" + h + "\r\n", 400},
      {"conflicting lengths",
       "POST /api/hit HTTP/1.1\r\n" + h + "Content-Length: 2\r\nContent-Length: 12\r\n\r\n{}{\"nilai\":9}", 400},
      {"signed length", "POST /api/hit HTTP/1.1\r\n" + h + "Content-Length: +2\r\n\r\n{}", 400},
      {"chunked body", "POST /api/hit HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       411},
      {"compressed body (it could inflate far past the cap)",
       "POST /api/hit HTTP/1.1\r\n" + h + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"body over 64 KiB", "POST /api/hit HTTP/1.1\r\n" + h + "Content-Length: 65537\r\n\r\n{", 413},
  };
  for (const auto& c : cases) {
    RawConnection conn(app.port());
    conn.send(c.bytes);
    EXPECT_TRUE(conn.read_to_close(5000)) << c.what;
    auto answers = complete_responses(conn.received());
    ASSERT_EQ(answers.size(), 1u) << c.what << ": " << conn.received().substr(0, 300);
    EXPECT_EQ(answers[0].status, c.want) << c.what;
    // /api/ paths are refused in JSON like every other /api/ answer.
    if (c.bytes.rfind("HELLO", 0) != 0) {
      EXPECT_NE(answers[0].body.find("\"ok\":false"), std::string::npos) << c.what << ": " << answers[0].body;
    }
  }
  EXPECT_EQ(state()["jumlah"], 0) << "a refused request reached the route";
  EXPECT_EQ(app.client().Get("/api/version")->status, 200);
}

TEST_F(HttpFraming, PostWithoutLengthHasAnEmptyBodyAndIsAnsweredAtOnce) {
  // As `curl -X POST` sends it: no Content-Length, no body. It must not wait for a body that
  // HTTP/1.1 says is not there (the old reader waited 5 s, then refused).
  RawConnection conn(app.port());
  const std::string bodyless = "POST /api/hit HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n\r\n";
  ASSERT_TRUE(conn.send(bodyless));
  ASSERT_TRUE(conn.read_until([](const std::string& r) { return complete_responses(r).size() == 1; }, 4000))
      << conn.received();
  EXPECT_EQ(complete_responses(conn.received())[0].status, 200);

  // The connection stays usable, and an empty body counts as a miss.
  ASSERT_TRUE(conn.send(bodyless));
  ASSERT_TRUE(conn.read_until([](const std::string& r) { return complete_responses(r).size() == 2; }, 4000));
  EXPECT_EQ(complete_responses(conn.received())[1].status, 200);
  EXPECT_EQ(state()["jumlah"], 2);
  EXPECT_EQ(state()["skor"], 0);
}

TEST_F(HttpFraming, PipelinedRequestsAreAnsweredInOrder) {
  const std::string h = host();
  const std::string hit = R"({"nilai": 7})";
  RawConnection conn(app.port());
  // The blank line after the body is what some clients leave behind; it is no request.
  ASSERT_TRUE(conn.send("GET /api/version HTTP/1.1\r\n" + h + "\r\n" +                                 //
                        "POST /api/hit HTTP/1.1\r\n" + h + "Content-Type: application/json\r\n" +      //
                        "Content-Length: " + std::to_string(hit.size()) + "\r\n\r\n" + hit + "\r\n" +  //
                        "GET /api/state HTTP/1.1\r\n" + h + "\r\n"));
  ASSERT_TRUE(conn.read_until([](const std::string& r) { return complete_responses(r).size() == 3; }, 5000))
      << conn.received();
  auto answers = complete_responses(conn.received());
  EXPECT_EQ(answers[0].body, R"({"version":"1.0.0"})");
  EXPECT_NE(answers[1].body.find(R"("ok":true)"), std::string::npos) << answers[1].body;
  auto after = nlohmann::json::parse(answers[2].body);
  EXPECT_EQ(after["skor"], 7);  // answered after the hit, as sent
  EXPECT_EQ(after["jumlah"], 1);
}

TEST_F(HttpFraming, RequestsArrivingInSmallPiecesAreServed) {
  const std::string hit = R"({"nilai": 3})";
  const std::string request = "POST /api/hit HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(hit.size()) + "\r\n\r\n" + hit;
  RawConnection conn(app.port());
  for (char byte : request) ASSERT_TRUE(conn.send(std::string(1, byte)));
  ASSERT_TRUE(conn.read_until([](const std::string& r) { return complete_responses(r).size() == 1; }, 5000));
  EXPECT_EQ(complete_responses(conn.received())[0].status, 200);
  EXPECT_EQ(state()["skor"], 3);
}

TEST_F(HttpFraming, OversizedInputIsDroppedWithoutBeingActedOnOrHeldInMemory) {
  const std::string h = host();
  // The old reader read a body without Content-Length until the connection closed, and kept
  // every header line whole: both grew the server by the size of what was sent.
  const std::string json_10mb = R"({"nilai": 10, "pad": ")" + std::string(10 << 20, 'x') + "\"}";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> answers;  // what arrives if the client reads before the server closes
  };
  const Case cases[] = {
      {"10 MB body without Content-Length",
       "POST /api/hit HTTP/1.1\r\n" + h + "Content-Type: application/json\r\n\r\n" + json_10mb,
       {200, 414}},
      {"16 MiB header line",
       "GET /api/state HTTP/1.1\r\n" + h + "X-Big: " + std::string(16 << 20, 'a') + "\r\n\r\n",
       {431}},
  };
  const bool can_measure = reset_peak_rss();
  for (const auto& c : cases) {
    ASSERT_TRUE(reset_peak_rss() || !can_measure);
    const std::size_t before = peak_rss_kib();
    RawConnection conn(app.port());
    conn.send(c.bytes);  // the server may stop reading long before the end
    EXPECT_TRUE(conn.read_to_close(10000)) << c.what;
    if (can_measure) {
      EXPECT_LT(peak_rss_kib(), before + 8 * 1024) << c.what << ": the server held what was sent";
    }
    std::vector<int> statuses;
    for (const auto& r : complete_responses(conn.received())) statuses.push_back(r.status);
    // A reset can cut the answers short; what arrived must be in this order.
    EXPECT_LE(statuses.size(), c.answers.size()) << c.what;
    for (std::size_t i = 0; i < statuses.size() && i < c.answers.size(); ++i) EXPECT_EQ(statuses[i], c.answers[i]);
  }
  EXPECT_EQ(state()["skor"], 0) << "the value inside the unframed body was recorded";
  EXPECT_EQ(app.client().Get("/api/version")->status, 200);
}
