// The first-run steps on the home page: each turns done as the user does it, the printable
// target is made once and served whole to two tabs at once, and the list goes once a session is
// stored.
#include "vision/first_run.h"

#include <future>

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace {

// data-kunci of every step shown, with "1" or "0" for done; empty when the list is not shown.
std::map<std::string, std::string> steps(const testsupport::TestApp& app) {
  auto res = app.client().Get("/");
  EXPECT_TRUE(res && res->status == 200);
  std::map<std::string, std::string> out;
  const std::string& body = res ? res->body : std::string();
  for (std::size_t at = 0; (at = body.find("data-kunci=\"", at)) != std::string::npos;) {
    at += 12;
    const std::string key = body.substr(at, body.find('"', at) - at);
    const std::size_t done = body.find("data-selesai=\"", at) + 14;
    out[key] = body.substr(done, 1);
  }
  return out;
}

}  // namespace

TEST(FirstRun, StepsTurnDoneAsTheyAreDoneAndGoWithTheFirstStoredSession) {
  testsupport::TestApp app;
  using Steps = std::map<std::string, std::string>;
  EXPECT_EQ(steps(app), (Steps{{"cetak", "0"}, {"kamera", "0"}, {"kalibrasi", "0"}, {"uji", "0"}}));

  app.detector().publish_jpeg({0xff, 0xd8, 0xff, 0xd9});  // a picture came from the camera
  app.detector()._emit(9);                                // a flash seen in the detection test
  testsupport::write_file(app.data_dir() / "zone.json", R"({"version": 2, "zones": [{"cx": 5, "cy": 5, "r": 3}]})");
  EXPECT_EQ(steps(app), (Steps{{"cetak", "0"}, {"kamera", "1"}, {"kalibrasi", "1"}, {"uji", "1"}}));

  if (vision::find_target_printer(testsupport::test_bin_dir().parent_path() / "src" / "vorelin")) {
    // Two tabs ask at once: both get the whole sheet. Drawing it takes a few seconds on a busy
    // machine, so each waits as long as the server lets the drawing take.
    auto fetch = [&app] {
      auto c = app.client();
      c.set_read_timeout(60, 0);
      return c.Get("/sasaran.pdf");
    };
    auto a = std::async(std::launch::async, fetch), b = std::async(std::launch::async, fetch);
    for (auto* f : {&a, &b}) {
      auto res = f->get();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
      EXPECT_EQ(res->body.rfind("%PDF", 0), 0u);
    }
    EXPECT_EQ(steps(app)["cetak"], "1");
  }

  auto c = app.client();
  ASSERT_EQ(c.Post("/sesi/mulai", "nama=Pertama&target=baja", "application/x-www-form-urlencoded")->status, 302);
  ASSERT_EQ(c.Post("/api/hit", R"({"nilai": 1})", "application/json")->status, 200);
  ASSERT_EQ(c.Post("/sesi/selesai", "", "application/x-www-form-urlencoded")->status, 302);
  EXPECT_TRUE(steps(app).empty());
}

TEST(FirstRun, WithoutTheTargetPrinterThePdfRouteSaysWhy) {
  testsupport::TempDir dir;
  vision::TargetPdf pdf(std::nullopt, dir.path());
  auto made = pdf.a4();
  EXPECT_FALSE(made.file);
  EXPECT_NE(made.error.find("vorelin-print-target"), std::string::npos);
  EXPECT_FALSE(pdf.fetched());
}
