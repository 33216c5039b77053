// The API of the document features: search, the document settings, the searchable PDF and
// the straighten edit.
#include "hub_fixture.h"

#include "core/json.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pelorix::server::testing {
namespace {

// A body that does not parse becomes a null value instead of throwing, so a test that looks up a
// key in it fails as an ordinary comparison.
core::Json J(const Resp& r) {
  auto j = core::ParseJson(r.body);
  return j.ok() ? *j : core::Json();
}

// Paths are built from PELORIX_SOURCE_DIR, or from the current directory when it is unset. A file
// that cannot be opened gives an empty string, not an error here.
std::string Fixture(const std::string& name) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  // Binary mode keeps the JPEG bytes unchanged on platforms that translate line ends in text mode.
  std::ifstream in(std::string(src ? src : ".") + "/tests/testdata/pages/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates a document with one page and returns its ID. The tests then read Pages[0], so the page
// has to be stored.
std::string AddDoc(Hub& hub, const std::string& title, const std::string& fixture) {
  auto doc = hub.store->CreateDocument(title, "", "p", "p");
  protocol::ScannedPage page;
  page.Data = Fixture(fixture);
  page.DPI = 150;
  // EXPECT, not ASSERT: a fatal assertion can only be used in a function that returns void, and
  // this one returns the ID.
  EXPECT_TRUE(hub.store->AddPage(doc.ID, page).ok());
  return doc.ID;
}

// Both documents hold the same picture, so only the title of the first and the stored text of the
// second can tell them apart in the results.
TEST(SearchAPI, FindsByTitleAndText) {
  Hub hub;
  const std::string a = AddDoc(hub, "Акт сверки", "keep_short_line.jpg");
  const std::string b = AddDoc(hub, "Счёт", "keep_short_line.jpg");
  // The text is saved straight into the store, so the expected match does not depend on what
  // recognition would read from the picture.
  storage::PageText t;
  t.Version = 1;
  t.Plain = "Поставщик обязуется передать товар";
  ASSERT_TRUE(hub.store->SavePageText(b, hub.store->GetDocument(b)->Pages[0].ID, t).ok());

  // The query is lower case and the title begins with a capital, so a match also proves that case
  // is ignored for Cyrillic. The upper-case query below checks the same against the page text.
  auto r = hub.Get("/api/search?q=%D0%B0%D0%BA%D1%82");  // "акт"
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(J(r)["documents"], core::Json::array({a}));
  EXPECT_EQ(J(r)["query"], "акт");
  EXPECT_EQ(J(hub.Get("/api/search?q=%D0%A2%D0%9E%D0%92%D0%90%D0%A0"))["documents"], core::Json::array({b}));  // ТОВАР
  // An empty query finds nothing; it does not list every document.
  EXPECT_EQ(J(hub.Get("/api/search?q="))["documents"], core::Json::array());
  // 600 ASCII letters are 600 bytes, over the limit of 500. The limit counts bytes, so Cyrillic
  // text, at two bytes a letter in UTF-8, reaches it after 250 letters.
  auto tooLong = hub.Get("/api/search?q=" + std::string(600, 'a'));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(J(tooLong)["error"], "слишком длинный запрос поиска (не более 500 байт)");
}

// The settings page counts the pages that wait for their text where the hub counts them, and
// the answer keeps its form where it does not.
TEST(DocumentSettingsAPI, ShowsHowManyPagesWaitForText) {
  Hub hub;
  // Without a counting function the key is left out altogether, not sent as zero, so a client can
  // tell "not counted" from "none waiting".
  EXPECT_FALSE(J(hub.Get("/api/settings/documents")).contains("pagesWaitingForText"));
  hub.server->SetPagesWaitingForText([] { return 97; });
  auto r = J(hub.Get("/api/settings/documents"));
  EXPECT_EQ(r["pagesWaitingForText"], 97);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.dump();
  // Passing nullptr takes the function away again, and the answer must return to its first form.
  hub.server->SetPagesWaitingForText(nullptr);
  EXPECT_FALSE(J(hub.Get("/api/settings/documents")).contains("pagesWaitingForText"));
}

TEST(DocumentSettingsAPI, ChecksEveryValueBeforeChangingAnything) {
  Hub hub;
  auto before = J(hub.Get("/api/settings/documents"));
  EXPECT_EQ(before["textRecognition"], true);
  EXPECT_EQ(before["deliveryFolder"], "");
  EXPECT_EQ(before["deliveryFormat"], "pdf");
  EXPECT_EQ(before["deliveryPattern"], "{date}_{time}_{profile}_{title}");
  EXPECT_EQ(before["textRecognitionAvailable"], true);

  struct Case {
    const char* body;
    int status;
    // With nullptr only the status is compared and the wording of the message is left open.
    const char* error;
  };
  for (const Case& c : {Case{R"({"deliveryFormat":"docx"})", 400, "формат доставки должен быть «pdf» или «pdf-text»"},
                        Case{R"({"deliveryFolder":"relative/dir"})", 400, "папку доставки нужно указать полным путём"},
                        Case{R"({"deliveryFolder":"/nonexistent/сканы"})", 400, "папка доставки /nonexistent/сканы не найдена"},
                        Case{R"({"deliveryFolder":"/etc/hostname"})", 400, "путь доставки /etc/hostname не является папкой"},
                        // A NUL was taken here and failed only at delivery, as "File exists".
                        Case{R"({"deliveryPattern":"{title}\u0000x"})", 400, "путь и шаблон имени файла не должны содержать управляющих символов"},
                        Case{R"({"deliveryPattern":"{date}\n{title}"})", 400, "путь и шаблон имени файла не должны содержать управляющих символов"},
                        Case{R"({"deliveryFolder":"/srv/a\u0001b"})", 400, "путь и шаблон имени файла не должны содержать управляющих символов"},
                        Case{R"({"textRecognition":"yes"})", 400, nullptr},
                        Case{R"([1,2])", 400, "json: неверный JSON в теле запроса"}}) {
    auto r = hub.Post("/api/settings/documents", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.error) {
      EXPECT_EQ(J(r)["error"], c.error) << c.body;
    }
  }
  EXPECT_TRUE(hub.store->GetConfig().DeliveryFolder.empty());

  // A folder that is there and takes files; the check leaves nothing in it.
  const std::string scans = hub.dir.path() + "/scans";
  // The folder has to exist before the request, since a missing one is refused, as the table above
  // shows.
  fs::create_directories(scans);
  auto ok = hub.Post("/api/settings/documents",
                     R"({"textRecognition":false,"deliveryFolder":")" + scans + R"(","deliveryFormat":"pdf-text","deliveryPattern":"{title}"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(J(ok)["deliveryFolder"], scans);
  EXPECT_TRUE(fs::is_empty(scans));
  const storage::Config cfg = hub.store->GetConfig();
  EXPECT_FALSE(cfg.TextRecognition);
  EXPECT_EQ(cfg.DeliveryFormat, "pdf-text");
  // config.json gains keys only for what differs from the defaults.
  std::ifstream in(hub.dir.path() + "/config.json");
  std::string config((std::istreambuf_iterator<char>(in)), {});
  // These searches match the file's exact layout, one space after the colon included, so a change
  // in how config.json is formatted breaks them.
  EXPECT_NE(config.find("\"textRecognition\": false"), std::string::npos);
  EXPECT_NE(config.find("\"deliveryFolder\": \"" + scans + "\""), std::string::npos);
}

TEST(DocumentSettingsAPI, DefaultsLeaveConfigJsonAsItWas) {
  Hub hub;
  // Recognition is on in a fresh hub, so passing true differs from nothing and must not add a key.
  ASSERT_TRUE(hub.store->UpdateDocumentSettings(true, "", "", "").ok());
  std::ifstream in(hub.dir.path() + "/config.json");
  std::string config((std::istreambuf_iterator<char>(in)), {});
  // The search is for the bare name, so a key fails the test whatever its value.
  for (const char* key : {"textRecognition", "deliveryFolder", "deliveryPattern", "deliveryFormat"})
    EXPECT_EQ(config.find(key), std::string::npos) << key;
}

TEST(ExportAPI, TextLayerOnlyWhenAsked) {
  Hub hub;
  const std::string id = AddDoc(hub, "Договор", "keep_short_line.jpg");
  storage::PageText t;
  t.Version = 1;
  // 1240 by 1754 is an A4 sheet at 150 dpi, the resolution AddDoc gives the page: 210 mm / 25.4 *
  // 150 is about 1240, and 297 mm gives about 1754.
  t.Layout.Width = 1240;
  t.Layout.Height = 1754;
  t.Layout.Words = {{"Приложение", 520, 860, 700, 885}, {"2", 710, 860, 725, 885}};
  t.Plain = "Приложение 2";
  ASSERT_TRUE(hub.store->SavePageText(id, hub.store->GetDocument(id)->Pages[0].ID, t).ok());

  auto plain = hub.Get("/api/docs/" + id + "/pdf");
  ASSERT_EQ(plain.status, 200);
  std::ostringstream designed;
  ASSERT_TRUE(hub.store->WriteDocumentPDF(id, "a4", designed).ok());
  // The page already has text, yet the plain export must equal the store's own A4 output byte for
  // byte. This also requires that two exports of an unchanged document come out identical.
  EXPECT_EQ(plain.body, designed.str());
  auto text = hub.Get("/api/docs/" + id + "/pdf?text=1");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.header("content-type"), "application/pdf");
  // Type3 is a PDF font whose glyphs are drawn by content streams, and "3 Tr" selects the
  // invisible text mode, so words can be selected without being painted over the scan. Both are
  // found as plain text only while those parts of the PDF are written uncompressed.
  EXPECT_NE(text.body.find("/Subtype /Type3"), std::string::npos);
  EXPECT_NE(text.body.find("3 Tr"), std::string::npos);
}

// An edit request describes the whole edit: the second one leaves straighten out and thereby turns
// it off. Profile edits work the other way and keep what is left out.
TEST(EditAPI, StraightenIsAnEditOfItsOwn) {
  Hub hub;
  const std::string id = AddDoc(hub, "x", "skew_white_-2.jpg");
  const std::string page = hub.store->GetDocument(id)->Pages[0].ID;
  auto r = hub.Post("/api/docs/" + id + "/pages/" + page + "/edit", R"({"rotationDeg":90,"straighten":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(J(r)["straighten"], true);
  EXPECT_EQ(J(r)["rotationDeg"], 90);
  auto back = hub.Post("/api/docs/" + id + "/pages/" + page + "/edit", R"({"rotationDeg":0,"filter":"original"})");
  ASSERT_EQ(back.status, 200);
  EXPECT_FALSE(J(back).contains("straighten"));
}

TEST(ProfileAPI, TheBlankPageDefaultIsSavedAndKeptByEditsThatLeaveItOut) {
  Hub hub;
  auto made = hub.Post("/api/profiles", R"({"ip":"127.0.4.31","name":"МФУ","defaultSkipBlankPages":true})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = J(made)["id"];
  EXPECT_TRUE(hub.store->GetScanner(id)->DefaultSkipBlankPages);
  // The body does not mention the flag, so the server has to tell a missing key from false;
  // treating both alike would clear the setting on every rename.
  ASSERT_EQ(hub.Post("/api/profiles/" + id, R"({"name":"МФУ 2"})").status, 200);
  EXPECT_TRUE(hub.store->GetScanner(id)->DefaultSkipBlankPages);
  ASSERT_EQ(hub.Post("/api/profiles/" + id, R"({"defaultSkipBlankPages":false})").status, 200);
  EXPECT_FALSE(hub.store->GetScanner(id)->DefaultSkipBlankPages);
  // A string is refused with 400, not converted to a boolean.
  EXPECT_EQ(hub.Post("/api/profiles/" + id, R"({"defaultSkipBlankPages":"да"})").status, 400);
}

// The upright default is off unless set, kept by edits that leave it out, and absent from
// config.json while off.
TEST(ProfileAPI, TheUprightDefaultIsSavedAndKeptByEditsThatLeaveItOut) {
  Hub hub;
  auto plain = hub.Post("/api/profiles", R"({"ip":"127.0.4.32","name":"МФУ"})");
  ASSERT_EQ(plain.status, 201) << plain.body;
  EXPECT_FALSE(hub.store->GetScanner(J(plain)["id"].get<std::string>())->DefaultUpright);
  EXPECT_FALSE(J(plain).contains("defaultUpright")) << plain.body;
  auto made = hub.Post("/api/profiles", R"({"ip":"127.0.4.31","name":"МФУ","defaultUpright":true})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = J(made)["id"];
  EXPECT_TRUE(hub.store->GetScanner(id)->DefaultUpright);
  // This edit turns on the other flag and the next turns upright off, so the checks show that
  // neither flag disturbs the other.
  ASSERT_EQ(hub.Post("/api/profiles/" + id, R"({"name":"МФУ 2","defaultSkipBlankPages":true})").status, 200);
  EXPECT_TRUE(hub.store->GetScanner(id)->DefaultUpright);
  ASSERT_EQ(hub.Post("/api/profiles/" + id, R"({"defaultUpright":false})").status, 200);
  EXPECT_FALSE(hub.store->GetScanner(id)->DefaultUpright);
  EXPECT_TRUE(hub.store->GetScanner(id)->DefaultSkipBlankPages);
  EXPECT_EQ(hub.Post("/api/profiles/" + id, R"({"defaultUpright":"да"})").status, 400);
}

TEST(EnqueueAPI, PageOptionsReachTheQueuedJob) {
  Hub hub;
  protocol::ScannerInfo p;
  p.ID = "prof_opts";
  p.Name = "МФУ";
  hub.store->SaveProfile(p);
  // The queue is paused before the request so that the job is not started while the test looks at
  // it.
  hub.q->SetPaused(true);
  auto r = hub.Post("/api/queue/enqueue",
                    R"({"scannerId":"prof_opts","settings":{"dpi":100,"skipBlankPages":true,"straighten":true,"upright":true}})");
  ASSERT_LT(r.status, 300) << r.body;
  // The options are read back from the job in the answer, under the same names in which they were
  // sent.
  EXPECT_EQ(J(r)["settings"]["upright"], true) << r.body;
  EXPECT_EQ(J(r)["settings"]["skipBlankPages"], true) << r.body;
  EXPECT_EQ(J(r)["settings"]["straighten"], true) << r.body;
}

}  // namespace
}  // namespace pelorix::server::testing
