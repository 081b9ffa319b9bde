// Text from outside must be UTF-8 before any route sees it; text already stored is answered
// whatever it holds.
#include <gtest/gtest.h>

#include "session/live.h"
#include "support/test_app.h"

namespace {

using testsupport::kForm;

}  // namespace

TEST(RequestText, TextThatIsNotUtf8IsRefusedBeforeAnyRoute) {
  testsupport::TestApp app;
  testsupport::write_file(app.data_dir() / "paper_calib.json", R"({"points": [[0,0],[1,0],[1,1],[0,1]]})");
  auto c = app.client();
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    std::string type;
    bool api;
  };
  // FF and FE never occur in UTF-8, C0 AF is a two-byte spelling of the slash, ED A0 80 encodes
  // the surrogate U+D800, and E2 82 is a three-byte character missing its last byte. The address
  // that does not exist must give 400 and not 404, which shows that the check comes before the
  // route is looked up.
  const Case cases[] = {
      {"stray bytes in the name", "POST", "/sesi/mulai", "nama=%FF%FEbad&target=kertas", kForm, false},
      {"overlong slash in the name", "POST", "/sesi/mulai", "nama=%C0%AFx&target=kertas", kForm, false},
      {"surrogate in a field name", "POST", "/sesi/mulai", "nama%ED%A0%80=x&target=kertas", kForm, false},
      {"query of a page", "GET", "/sesi/baru?mode=%FF", "", "", false},
      {"query of a page that does not exist", "GET", "/kalibrasi?perlu=%FF", "", "", false},
      {"query of a JSON route", "GET", "/api/state?x=%E2%82", "", "", true},
      {"query of a JSON post", "POST", "/api/hit?nilai=%FF", "{}", "application/json", true},
  };
  for (const auto& k : cases) {
    auto res = std::string(k.method) == "GET" ? c.Get(k.path) : c.Post(k.path, k.body, k.type);
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, 400) << k.what;
    // JSON routes must give exactly this body, while for pages it is enough that the message
    // appears somewhere in the HTML.
    if (k.api) {
      EXPECT_EQ(res->body, R"({"ok":false,"error":"teks_tidak_valid"})") << k.what;
    } else {
      EXPECT_NE(res->body.find("Teks tidak valid"), std::string::npos) << k.what << ": " << res->body;
    }
  }
  // Multipart values are not percent-encoded, so the bad byte travels raw here and takes another
  // way in than the forms above.
  httplib::MultipartFormDataItems multipart{{"nama", "Budi\xFF", "", ""}, {"target", "kertas", "", ""}};
  auto res = c.Post("/sesi/mulai", multipart);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << "multipart field";
  // The same app took all the refused forms above, so this also proves that none of them started a
  // session.
  EXPECT_FALSE(app.live().current()) << "a refused form started a session";

  // Well-formed text in any script goes through as it is.
  res = c.Post("/sesi/mulai", "nama=Bud%C3%AD%20%E2%9C%93&target=kertas", kForm);
  ASSERT_TRUE(res);
  // The redirect alone would not show that the name survived, so the live session is compared byte
  // by byte. E2 9C 93 is a check mark, a valid three-byte character.
  EXPECT_EQ(res->status, 302);
  ASSERT_TRUE(app.live().current());
  EXPECT_EQ(app.live().current()->nama, "Bud\xC3\xAD \xE2\x9C\x93");
}

TEST(RequestText, StoredTextThatIsNotUtf8IsStillAnswered) {
  testsupport::TestApp app;
  testsupport::write_file(app.data_dir() / "paper_calib.json", R"({"points": [[0,0],[1,0],[1,1],[0,1]]})");
  // As a version without the check at the door could have taken and stored it.
  app.live().start(session::StartForm{"Budi\xFF\xFE", "kertas", {}, {}, {}});
  ASSERT_TRUE(app.live().current());
  // EF BF BD is U+FFFD, the replacement character. One stands for each bad byte, so FF FE turns
  // into two of them.
  const std::string repaired = "Budi\xEF\xBF\xBD\xEF\xBF\xBD";
  auto c = app.client();

  auto state = c.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_NE(state->body.find(repaired), std::string::npos) << state->body;
  auto live = c.Get("/sesi/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_NE(live->body.find(repaired), std::string::npos);

  // Ending the session leaves one row in the database, so the pages below are tested against
  // stored text and not only against the live session.
  ASSERT_TRUE(c.Post("/sesi/selesai", "", kForm));
  EXPECT_EQ(testsupport::count_rows(app.app().paths().db_path), 1);
  for (const char* page : {"/", "/riwayat"}) {
    auto res = c.Get(page);
    ASSERT_TRUE(res) << page;
    EXPECT_EQ(res->status, 200) << page;
  }
  EXPECT_NE(c.Get("/riwayat")->body.find(repaired), std::string::npos);
}
