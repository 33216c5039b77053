// Text recognition, search, the searchable PDF, straightened pages and delivery to a folder,
// on the real store and the real recogniser, with pages drawn by ImageMagick.
#include "imgproc/ocr.h"
#include "imgproc/page_analysis.h"
#include "workers/delivery.h"
#include "storage/store.h"
#include "storage/test_util.h"
#include "workers/straighten_worker.h"
#include "workers/text_worker.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace pelorix::workers {
namespace {

namespace fs = std::filesystem;
using namespace storage;
using storage::testing::ReadFile;
using storage::testing::RunCommand;
using storage::testing::TempDir;

std::string Fixture(const std::string& name) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  return ReadFile(std::string(src ? src : ".") + "/tests/testdata/pages/" + name);
}

protocol::ScannedPage Page(const std::string& fixture) {
  protocol::ScannedPage p;
  p.Data = Fixture(fixture);
  p.DPI = 300;
  p.UsedProtocol = "escl";
  return p;
}

std::shared_ptr<Store> Open(const TempDir& dir) {
  auto s = NewStore(dir.path());
  EXPECT_TRUE(s.ok());
  return *s;
}

// A store whose page changes reach a running recogniser, as the hub wires them.
struct Recognising {
  TempDir dir;
  std::shared_ptr<Store> store = Open(dir);
  TextWorker worker{store, nullptr, 2, false};
  Recognising() {
    store->SetDocumentObserver([this](const std::string& id) { worker.DocumentChanged(id); });
    worker.Start();
  }
  ~Recognising() {
    store->SetDocumentObserver(nullptr);
    worker.Stop();
  }
  void idle() { ASSERT_TRUE(worker.WaitIdle(std::chrono::minutes(5))); }
};

TEST(PageText, RecognisedInTheBackgroundAndFoundBySearch) {
  Recognising r;
  Document doc = r.store->CreateDocument("Входящие", "Анна", "prof_1", "МФУ");
  auto page = r.store->AddPage(doc.ID, Page("ocr_russian.jpg"));
  ASSERT_TRUE(page.ok());
  r.idle();
  auto text = r.store->LoadPageText(doc.ID, page->ID);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->Version, 1);
  EXPECT_NE(text->Plain.find("Договор поставки"), std::string::npos) << text->Plain;
  EXPECT_TRUE(fs::exists(fs::path(r.dir.path()) / "docs" / doc.ID / TextFileName(page->ID)));

  struct Case {
    const char* query;
    bool found;
  };
  for (const Case& c : {Case{"договор", true}, Case{"ДОГОВОР ПОСТАВКИ", true}, Case{"invoice 1250", true},
                        Case{"входящие", true}, Case{"входящие договор", true}, Case{"накладная", false},
                        Case{"договор накладная", false}, Case{"   ", false}}) {
    const auto hits = r.store->SearchDocuments(c.query);
    EXPECT_EQ(hits.size(), c.found ? 1u : 0u) << c.query;
  }
}

TEST(PageText, AnEditedPageIsReadAgainAndADeletedOneTakesItsTextAlong) {
  Recognising r;
  Document doc = r.store->CreateDocument("Скан", "", "p", "p");
  auto page = r.store->AddPage(doc.ID, Page("ocr_russian.jpg"));
  ASSERT_TRUE(page.ok());
  r.idle();
  ASSERT_TRUE(r.store->EditPage(doc.ID, page->ID, 0, "grayscale").ok());
  r.idle();
  auto text = r.store->LoadPageText(doc.ID, page->ID);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->Version, 2);
  ASSERT_TRUE(r.store->DeletePage(doc.ID, page->ID).ok());
  EXPECT_FALSE(fs::exists(fs::path(r.dir.path()) / "docs" / doc.ID / TextFileName(page->ID)));
  EXPECT_TRUE(r.store->SearchDocuments("договор").empty());
}

TEST(PageText, ATextOfAnOlderVersionIsRefused) {
  TempDir dir;
  auto store = Open(dir);
  Document doc = store->CreateDocument("x", "", "p", "p");
  auto page = store->AddPage(doc.ID, Page("keep_short_line.jpg"));
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(store->EditPage(doc.ID, page->ID, 90, "").ok());
  PageText stale;
  stale.Version = 1;
  stale.Plain = "устаревший";
  EXPECT_FALSE(store->SavePageText(doc.ID, page->ID, stale).ok());
  EXPECT_TRUE(store->SearchDocuments("устаревший").empty());
}

TEST(PageText, AfterARestartOnlyPagesWithoutTextAreRead) {
  TempDir dir;
  std::string docID, readPage, unreadPage;
  {
    auto store = Open(dir);
    Document doc = store->CreateDocument("Архив", "", "p", "p");
    docID = doc.ID;
    readPage = store->AddPage(doc.ID, Page("ocr_russian.jpg"))->ID;
    unreadPage = store->AddPage(doc.ID, Page("ocr_russian.jpg"))->ID;
    PageText t;
    t.Version = 1;
    t.Plain = "заранее прочитано";
    ASSERT_TRUE(store->SavePageText(doc.ID, readPage, t).ok());
  }
  auto store = Open(dir);
  TextWorker worker(store, nullptr, 1, false);
  worker.Start();
  ASSERT_TRUE(worker.WaitIdle(std::chrono::minutes(5)));
  EXPECT_EQ(store->LoadPageText(docID, readPage)->Plain, "заранее прочитано");
  ASSERT_TRUE(store->LoadPageText(docID, unreadPage).has_value());
  EXPECT_NE(store->LoadPageText(docID, unreadPage)->Plain.find("Договор"), std::string::npos);
  EXPECT_EQ(store->SearchDocuments("заранее").size(), 1u);
  worker.Stop();
}

TEST(PageText, SwitchedOffNothingIsRead) {
  TempDir dir;
  auto store = Open(dir);
  EXPECT_TRUE(store->UpdateDocumentSettings(false, "", "", "").ok());
  Document doc = store->CreateDocument("x", "", "p", "p");
  auto page = store->AddPage(doc.ID, Page("ocr_russian.jpg"));
  TextWorker worker(store, nullptr, 1, false);
  worker.Start();
  ASSERT_TRUE(worker.WaitIdle(std::chrono::minutes(1)));
  EXPECT_FALSE(store->LoadPageText(doc.ID, page->ID).has_value());
  worker.Stop();
}

// A document someone waits for (a searchable delivery) is read before the backlog: the one
// thread gives way after the page in hand, and the backlog's pages still wait, as the
// settings page counts them.
TEST(PageText, ADocumentWaitedForIsReadBeforeTheBacklog) {
  TempDir dir;
  auto store = Open(dir);
  constexpr int kBacklog = 6;
  // The backlog is there when the hub starts: one document, its pages read one after another.
  Document backlog = store->CreateDocument("Архив", "", "p", "p");
  for (int i = 0; i < kBacklog; i++) ASSERT_TRUE(store->AddPage(backlog.ID, Page("ocr_russian.jpg")).ok());
  TextWorker worker{store, nullptr, 1, false};
  store->SetDocumentObserver([&](const std::string& id) { worker.DocumentChanged(id); });
  worker.Start();
  Document urgent = store->CreateDocument("Заявление", "", "p", "p");
  auto page = store->AddPage(urgent.ID, Page("ocr_letter.jpg"));
  ASSERT_TRUE(page.ok());
  EXPECT_GE(worker.PagesWaiting(), kBacklog);
  worker.Prioritise(urgent.ID);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (worker.Pending(urgent.ID) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(worker.Pending(urgent.ID));
  ASSERT_TRUE(store->LoadPageText(urgent.ID, page->ID).has_value());
  const std::vector<PageMeta> pages = store->GetDocument(backlog.ID)->Pages;
  int read = 0;
  for (const PageMeta& p : pages) read += store->LoadPageText(backlog.ID, p.ID).has_value();
  EXPECT_LT(read, kBacklog - 2) << "the waited-for page was read after most of the backlog";
  EXPECT_GE(worker.PagesWaiting(), 1);
  ASSERT_TRUE(worker.WaitIdle(std::chrono::minutes(5)));
  EXPECT_EQ(worker.PagesWaiting(), 0);
  for (const PageMeta& p : pages)
    EXPECT_TRUE(store->LoadPageText(backlog.ID, p.ID).has_value()) << "the backlog is read to its end all the same";
  store->SetDocumentObserver(nullptr);
  worker.Stop();
}

TEST(PageText, SearchFoldsCaseAndYo) {
  EXPECT_EQ(FoldForSearch("ЁЛКА Ёжик Straße"), "елка ежик straße");
  EXPECT_EQ(SearchWords("  Акт   СВЕРКИ "), (std::vector<std::string>{"акт", "сверки"}));
}

// The text file keeps what each word begins; one written before it did gets its lines from
// the plain text when that holds exactly its words, and none otherwise.
TEST(PageText, WordStartsRoundTripAndOldFilesTakeTheirLinesFromThePlainText) {
  using pdf::WordStart;
  PageText t;
  t.Version = 2;
  t.Layout = {100, 100, {{"Акт", 1, 1, 9, 9, WordStart::Block}, {"сверки", 11, 1, 29, 9}, {"за", 1, 11, 9, 19, WordStart::Line},
                         {"май", 1, 31, 9, 39, WordStart::Block}}};
  t.Plain = "Акт сверки\nза\nмай";
  auto starts = [](const PageText& p) {
    std::vector<int> v;
    for (const auto& w : p.Layout.Words) v.push_back(int(w.Start));
    return v;
  };
  PageText back;
  ASSERT_TRUE(FromJson(ToJson(t), back).ok());
  EXPECT_EQ(starts(back), (std::vector<int>{3, 0, 1, 3}));

  struct OldCase {
    const char* plain;
    std::vector<int> want;
  };
  for (const OldCase& c : {OldCase{"Акт сверки\nза\nмай", {3, 0, 1, 1}}, OldCase{"Акт сверки за май", {3, 0, 0, 0}},
                           OldCase{"Акт сверкиза\nмай", {0, 0, 0, 0}}, OldCase{"", {0, 0, 0, 0}}}) {
    core::Json j = ToJson(t);
    j.erase("starts");
    j["text"] = c.plain;
    PageText old;
    ASSERT_TRUE(FromJson(j, old).ok()) << c.plain;
    EXPECT_EQ(starts(old), c.want) << c.plain;
  }
  core::Json bad = ToJson(t);
  bad["starts"] = core::Json::array({3, 0});
  EXPECT_FALSE(FromJson(bad, back).ok());
  bad["starts"] = core::Json::array({3, 0, 7, 0});
  EXPECT_FALSE(FromJson(bad, back).ok());
}

TEST(SearchablePDF, PdftotextGivesTheRecognisedWordsBack) {
  Recognising r;
  Document doc = r.store->CreateDocument("Договор", "", "p", "p");
  ASSERT_TRUE(r.store->AddPage(doc.ID, Page("ocr_russian.jpg")).ok());
  ASSERT_TRUE(r.store->AddPage(doc.ID, Page("skew_white_0.8.jpg")).ok());
  r.idle();
  std::ostringstream out;
  auto name = r.store->WriteDocumentSearchablePDF(doc.ID, "a4", out);
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "Договор.pdf");
  const std::string file = r.dir / "out.pdf";
  std::ofstream(file, std::ios::binary) << out.str();
  auto check = RunCommand("qpdf --check '" + file + "'");
  EXPECT_EQ(check.exitCode, 0) << check.output;
  auto text = RunCommand("pdftotext '" + file + "' -");
  EXPECT_NE(text.output.find("Договор поставки"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("покупателю"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Акт сверки"), std::string::npos) << text.output;
  // The plain export is untouched by all this: no text in it.
  std::ostringstream plain;
  ASSERT_TRUE(r.store->WriteDocumentPDF(doc.ID, "a4", plain).ok());
  EXPECT_EQ(plain.str().find("/Font"), std::string::npos);
}

TEST(Straighten, AsAnEditAndUndoneByOriginal) {
  TempDir dir;
  auto store = Open(dir);
  Document doc = store->CreateDocument("x", "", "p", "p");
  auto page = store->AddPage(doc.ID, Page("skew_white_4.3.jpg"));
  ASSERT_TRUE(page.ok());
  auto edited = store->EditPage(doc.ID, page->ID, 0, "", true);
  ASSERT_TRUE(edited.ok());
  EXPECT_TRUE(edited->Straighten);
  auto skewOf = [&] {
    auto img = imgproc::decodeJPEG(ReadFile(*store->GetPageFilePath(doc.ID, page->ID, false)));
    return imgproc::detectSkew(*img);
  };
  EXPECT_NEAR(skewOf(), 0.0, 0.3);
  EXPECT_NE(ReadFile(dir / ("docs/" + doc.ID + "/meta.json")).find("\"straighten\": true"), std::string::npos);
  auto undone = store->EditPage(doc.ID, page->ID, 0, "original", false);
  ASSERT_TRUE(undone.ok());
  EXPECT_FALSE(undone->Straighten);
  EXPECT_NEAR(skewOf(), 4.3, 0.3);
  EXPECT_EQ(ReadFile(dir / ("docs/" + doc.ID + "/meta.json")).find("straighten"), std::string::npos);
}

TEST(Straighten, AsAJobOptionTheOriginalStaysAsDelivered) {
  TempDir dir;
  auto store = Open(dir);
  Document doc = store->CreateDocument("x", "", "p", "p");
  auto prepared = store->PreparePage(Page("skew_black_6.jpg"), true);
  ASSERT_TRUE(prepared.ok());
  EXPECT_TRUE(prepared->StraightenPending);
  auto page = store->AddPreparedPage(doc.ID, std::move(*prepared));
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->Straighten);
  EXPECT_TRUE(page->StraightenPending);
  const std::string folder = dir / ("docs/" + doc.ID + "/");
  // Shown as delivered until the turn is rendered.
  EXPECT_EQ(ReadFile(folder + page->EditFile), Fixture("skew_black_6.jpg"));
  ASSERT_TRUE(store->StraightenPendingPage(doc.ID, page->ID).ok());
  const PageMeta turned = store->GetDocument(doc.ID)->Pages.front();
  EXPECT_FALSE(turned.StraightenPending);
  EXPECT_EQ(turned.Version, 2);
  EXPECT_EQ(ReadFile(folder + page->OrigFile), Fixture("skew_black_6.jpg"));
  auto img = imgproc::decodeJPEG(ReadFile(folder + page->EditFile));
  ASSERT_TRUE(img.ok());
  EXPECT_NEAR(imgproc::detectSkew(*img), 0.0, 0.3);
  EXPECT_EQ(turned.Width, img->Width);
  EXPECT_LT(img->Width, 1300);  // the black backing is cut away
  // Done once: asked again, nothing changes.
  ASSERT_TRUE(store->StraightenPendingPage(doc.ID, page->ID).ok());
  EXPECT_EQ(store->GetDocument(doc.ID)->Pages.front().Version, 2);
}

// The user's edit renders what it records, straightened or not: the background has nothing
// left to do, and a page gone meanwhile is reported as gone.
TEST(Straighten, AnEditWhilePendingSettlesThePage) {
  TempDir dir;
  auto store = Open(dir);
  Document doc = store->CreateDocument("x", "", "p", "p");
  auto prepared = store->PreparePage(Page("skew_white_4.3.jpg"), true);
  ASSERT_TRUE(prepared.ok());
  auto page = store->AddPreparedPage(doc.ID, std::move(*prepared));
  ASSERT_TRUE(page.ok() && page->StraightenPending);
  auto edited = store->EditPage(doc.ID, page->ID, 90, "", false);
  ASSERT_TRUE(edited.ok());
  EXPECT_FALSE(edited->StraightenPending);
  ASSERT_TRUE(store->StraightenPendingPage(doc.ID, page->ID).ok());
  const PageMeta after = store->GetDocument(doc.ID)->Pages.front();
  EXPECT_EQ(after.Version, edited->Version);
  EXPECT_FALSE(after.Straighten);
  EXPECT_EQ(after.RotationDeg, 90);
  auto gone = store->StraightenPendingPage(doc.ID, "pg_none");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(core::ErrorKind::Gone));
}

// Pages of a job that asked for them upright: each gets the quarter turn its text asks for as
// its rotation, as a manual turn would; a page without text stays as it is; the recogniser
// reads each page once it stands upright.
TEST(Upright, PagesTurnedEachWayGetTheirRotation) {
  ASSERT_TRUE(imgproc::ocr::OrientationAvailable()) << "tesseract-ocr-osd is not installed";
  Recognising r;
  StraightenWorker straightener{r.store, nullptr};
  r.store->SetDocumentObserver([&](const std::string& id) {
    straightener.DocumentChanged(id);
    r.worker.DocumentChanged(id);
  });
  struct Case {
    const char* fixture;
    int rotation;
  };
  const Case cases[] = {{"ocr_letter.jpg", 0}, {"ocr_letter_90.jpg", 270}, {"ocr_letter_180.jpg", 180},
                        {"ocr_letter_270.jpg", 90}, {"blank_noise.jpg", 0}};
  Document doc = r.store->CreateDocument("Заявление", "", "p", "p");
  std::vector<PageMeta> added;
  for (const Case& c : cases) {
    auto prepared = r.store->PreparePage(Page(c.fixture), false);
    ASSERT_TRUE(prepared.ok());
    prepared->UprightPending = true;
    auto page = r.store->AddPreparedPage(doc.ID, std::move(*prepared));
    ASSERT_TRUE(page.ok());
    EXPECT_TRUE(page->UprightPending);
    added.push_back(*page);
  }
  ASSERT_TRUE(straightener.WaitIdle(std::chrono::minutes(2)));
  r.idle();
  const std::string folder = r.dir / ("docs/" + doc.ID + "/");
  const Document after = *r.store->GetDocument(doc.ID);
  for (size_t i = 0; i < std::size(cases); i++) {
    const PageMeta& p = after.Pages[i];
    EXPECT_FALSE(p.UprightPending) << cases[i].fixture;
    EXPECT_EQ(p.RotationDeg, cases[i].rotation) << cases[i].fixture;
    // The original stays as delivered; a page that needs no turn keeps its rendering too.
    EXPECT_EQ(ReadFile(folder + p.OrigFile), Fixture(cases[i].fixture));
    if (cases[i].rotation == 0) {
      EXPECT_EQ(p.Version, 1) << cases[i].fixture;
      EXPECT_EQ(ReadFile(folder + p.EditFile), Fixture(cases[i].fixture));
    } else {
      auto img = imgproc::decodeJPEG(ReadFile(folder + p.EditFile));
      ASSERT_TRUE(img.ok());
      EXPECT_GT(img->Width, img->Height) << cases[i].fixture << ": the letter is a landscape strip";
    }
    if (cases[i].rotation == 0 && i == 0) continue;
    auto text = r.store->LoadPageText(doc.ID, p.ID);
    if (std::string(cases[i].fixture).find("letter") == std::string::npos) continue;
    ASSERT_TRUE(text.has_value()) << cases[i].fixture;
    EXPECT_EQ(text->Version, p.Version);
    EXPECT_NE(text->Plain.find("отпуск с 12 июля"), std::string::npos) << cases[i].fixture << ": " << text->Plain;
  }
  EXPECT_EQ(ReadFile(folder + "meta.json").find("uprightPending"), std::string::npos);
  // «Ориг.» gives the page back as it came, as after a manual turn.
  auto undone = r.store->EditPage(doc.ID, after.Pages[2].ID, 0, "original", false);
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->RotationDeg, 0);
  r.store->SetDocumentObserver(nullptr);
  straightener.Stop();
}

// ---- delivery ----

struct Delivering {
  TempDir dir;
  TempDir out;
  std::shared_ptr<Store> store = Open(dir);
  Delivery delivery{store, nullptr, nullptr};
  std::string docID;
  Delivering(const std::string& format = "") {
    EXPECT_TRUE(store->UpdateDocumentSettings(true, out.path(), "{title}", format).ok());
    Document doc = store->CreateDocument("Акт: март", "", "p", "МФУ");
    docID = doc.ID;
    EXPECT_TRUE(store->AddPage(doc.ID, Page("keep_short_line.jpg")).ok());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A hub stopped between a job's end and its file never delivered the document. The job's end
// marks it due on disk (a key an older hub ignores, absent once delivered) and the next start
// delivers it.
TEST(Delivery, ADocumentDueWhenTheHubStoppedIsDeliveredAtTheNextStart) {
  Delivering d;
  d.store->MarkDeliveryDue(d.docID);  // the job ended; the hub stopped before the delivery
  const fs::path meta = fs::path(d.dir.path()) / "docs" / d.docID / "meta.json";
  auto readMeta = [&] {
    std::ifstream f(meta);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_NE(readMeta().find("\"deliveryDue\": true"), std::string::npos);
  std::shared_ptr<Store> again = Open(d.dir);
  ASSERT_TRUE(again->GetDocument(d.docID)->DeliveryDue);
  Delivery next{again, nullptr, nullptr};
  next.Start();
  ASSERT_TRUE(next.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(d.files(), (std::vector<std::string>{"Акт_ март.pdf"}));
  EXPECT_EQ(again->GetDocument(d.docID)->DeliveredFile, "Акт_ март.pdf");
  EXPECT_FALSE(again->GetDocument(d.docID)->DeliveryDue);
  EXPECT_EQ(readMeta().find("deliveryDue"), std::string::npos) << "absent once delivered";
  next.Stop();
}

// A delivery that failed was tried again only when the settings were saved. It is tried again by
// itself now, after pauses that grow, and its reason stays on the document until a try succeeds.
TEST(Delivery, AFailedDeliveryIsTriedAgainByItself) {
  Delivering d;
  const std::string later = d.out / "later";
  ASSERT_TRUE(d.store->UpdateDocumentSettings(true, later, "{title}", "").ok());
  d.delivery.SetRetryPauses(std::chrono::milliseconds(200), std::chrono::milliseconds(800));
  d.delivery.Start();
  d.delivery.JobEnded(d.docID, "МФУ");
  auto until = [&](auto pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred(*d.store->GetDocument(d.docID))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(until([&](const Document& doc) { return !doc.DeliveryError.empty(); }));
  EXPECT_EQ(d.store->GetDocument(d.docID)->DeliveryError, "папка доставки " + later + " не найдена");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // a few retries, all failing
  EXPECT_FALSE(d.store->GetDocument(d.docID)->DeliveryError.empty()) << "shown until it succeeds";
  fs::create_directory(later);  // no settings saved, no change to the document
  ASSERT_TRUE(until([&](const Document& doc) { return !doc.DeliveredFile.empty(); })) << "tried again by itself";
  const Document doc = *d.store->GetDocument(d.docID);
  EXPECT_TRUE(doc.DeliveryError.empty());
  EXPECT_FALSE(doc.DeliveryDue);
  EXPECT_TRUE(fs::exists(fs::path(later) / doc.DeliveredFile));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(std::distance(fs::directory_iterator(later), fs::directory_iterator()), 1) << "delivered once";
  d.delivery.Stop();
}

// A rename is a change of the document: a failed delivery is tried again at once, under the
// new name, without waiting for its pause.
TEST(Delivery, ARenameTriesAFailedDeliveryAgainAtOnce) {
  Delivering d;
  const std::string later = d.out / "later";
  ASSERT_TRUE(d.store->UpdateDocumentSettings(true, later, "{title}", "").ok());
  d.delivery.SetRetryPauses(std::chrono::minutes(10), std::chrono::minutes(10));
  d.store->SetDocumentObserver([&](const std::string& id) { d.delivery.DocumentChanged(id); });
  d.delivery.Start();
  d.delivery.JobEnded(d.docID, "МФУ");
  for (int i = 0; i < 200 && d.store->GetDocument(d.docID)->DeliveryError.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(d.store->GetDocument(d.docID)->DeliveryError.empty());
  fs::create_directory(later);
  ASSERT_TRUE(d.store->RenameDocument(d.docID, "Акт апрель").ok());
  for (int i = 0; i < 200 && d.store->GetDocument(d.docID)->DeliveredFile.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(d.store->GetDocument(d.docID)->DeliveredFile, "Акт апрель.pdf");
  d.store->SetDocumentObserver(nullptr);
  d.delivery.Stop();
}

TEST(Delivery, WritesAWholePdfAndNeverReplaces) {
  Delivering d;
  ASSERT_TRUE(d.delivery.DeliverNow(d.docID, "МФУ").ok());
  ASSERT_TRUE(d.delivery.DeliverNow(d.docID, "МФУ").ok());
  EXPECT_EQ(d.files(), (std::vector<std::string>{"Акт_ март (2).pdf", "Акт_ март.pdf"}));
  auto check = RunCommand("qpdf --check '" + d.out / "Акт_ март.pdf" + "'");
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(d.store->GetDocument(d.docID)->DeliveredFile, "Акт_ март (2).pdf");
}

// A NUL in a title gave a delivered file without ".pdf", named unlike its deliveredFile.
TEST(Delivery, AControlCharacterInTheTitleLeavesTheRecordedName) {
  Delivering d;
  ASSERT_TRUE(d.store->RenameDocument(d.docID, std::string("Акт\0 март", 16)).ok());
  ASSERT_TRUE(d.delivery.DeliverNow(d.docID, "МФУ").ok());
  EXPECT_EQ(d.files(), (std::vector<std::string>{"Акт март.pdf"}));
  EXPECT_EQ(d.store->GetDocument(d.docID)->DeliveredFile, "Акт март.pdf");
}

// A job's pages still to be turned straight hold the delivery back, so the office's folder
// gets the document as the inbox will show it.
TEST(Delivery, WaitsForPagesStillToBeStraightened) {
  Delivering d;
  auto prepared = d.store->PreparePage(Page("skew_white_-2.jpg"), true);
  ASSERT_TRUE(prepared.ok());
  auto page = d.store->AddPreparedPage(d.docID, std::move(*prepared));
  ASSERT_TRUE(page.ok() && page->StraightenPending);
  // As the hub wires it: the page's change reaches the waiting delivery.
  d.store->SetDocumentObserver([&](const std::string& id) { d.delivery.DocumentChanged(id); });
  d.delivery.Start();
  d.delivery.JobEnded(d.docID, "МФУ");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(d.files().empty());
  ASSERT_TRUE(d.store->StraightenPendingPage(d.docID, page->ID).ok());
  ASSERT_TRUE(d.delivery.WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(d.files(), (std::vector<std::string>{"Акт_ март.pdf"}));
  d.delivery.Stop();
  d.store->SetDocumentObserver(nullptr);
}

TEST(Delivery, FileNamesFollowThePattern) {
  Document doc;
  doc.Title = "Счёт/12";
  doc.ScannerName = "Brother";
  doc.CreatedAt = 1767225600;  // 2026-01-01 00:00:00 UTC
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Delivery::FileNameFor("", doc, "Бухгалтерия"), "2026-01-01_00-00-00_Бухгалтерия_Счёт_12");
  EXPECT_EQ(Delivery::FileNameFor("{profile} - {title}", doc, ""), "Brother - Счёт_12");
  EXPECT_EQ(Delivery::FileNameFor("../{title}", doc, "")[0], '_');
  // Control characters of a title are cut; a NUL once ended the name the system saw.
  doc.Title = std::string("Счёт\0 12\t\x7f", 14);
  EXPECT_EQ(Delivery::FileNameFor("{title}", doc, ""), "Счёт 12");
  doc.Title = std::string("\x01\x02", 2);
  EXPECT_EQ(Delivery::FileNameFor("{title}", doc, ""), "Pelorix_Document");
  unsetenv("TZ");
  tzset();
}

TEST(Delivery, AMissingFolderIsReportedAndRetriedOnTheNextChange) {
  Delivering d;
  const std::string later = d.out / "later";
  EXPECT_TRUE(d.store->UpdateDocumentSettings(true, later, "", "").ok());
  EXPECT_FALSE(d.delivery.DeliverNow(d.docID, "МФУ").ok());
  auto doc = d.store->GetDocument(d.docID);
  EXPECT_EQ(doc->DeliveryError, "папка доставки " + later + " не найдена");
  EXPECT_TRUE(doc->DeliveredFile.empty());
  fs::create_directory(later);
  d.delivery.Start();
  d.delivery.DocumentChanged(d.docID);
  ASSERT_TRUE(d.delivery.WaitIdle(std::chrono::seconds(20)));
  doc = d.store->GetDocument(d.docID);
  EXPECT_TRUE(doc->DeliveryError.empty());
  EXPECT_TRUE(fs::exists(fs::path(later) / doc->DeliveredFile)) << doc->DeliveredFile;
  d.delivery.Stop();
}

TEST(Delivery, LeftoversOfAnInterruptedDeliveryGoAtStart) {
  Delivering d;
  testing::WriteFile(d.out / ".Акт_ март.pdf.tmp-0a1b2c3d", "%PDF-1.4 half");
  testing::WriteFile(d.out / "чужой файл.pdf", "kept");
  d.delivery.Start();
  d.delivery.Stop();
  EXPECT_EQ(d.files(), (std::vector<std::string>{"чужой файл.pdf"}));
}

// A delivering process killed at random moments never leaves a file under a final name that
// is not a whole PDF.
TEST(Delivery, KilledMidWriteLeavesNoHalfFileUnderTheFinalName) {
#if defined(__SANITIZE_THREAD__)
  // A child forked from a threaded process under ThreadSanitizer may hang in the sanitizer's
  // own locks; the plain and AddressSanitizer builds run this test.
  GTEST_SKIP() << "fork under ThreadSanitizer";
#endif
  Delivering d;
  for (int i = 0; i < 6; i++) ASSERT_TRUE(d.store->AddPage(d.docID, Page("blank_noise.jpg")).ok());
  std::mt19937 rng(7);
  for (int round = 0; round < 12; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)d.delivery.DeliverNow(d.docID, "p");
    }
    usleep(std::uniform_int_distribution<int>(2000, 60000)(rng));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  int whole = 0;
  for (const auto& name : d.files()) {
    if (name.front() == '.') continue;  // a temporary file: removed at the next start
    const std::string data = ReadFile(d.out / name);
    ASSERT_GE(data.size(), 6u) << name;
    EXPECT_EQ(data.substr(data.size() - 6), "%%EOF\n") << name;
    whole++;
  }
  EXPECT_GT(whole, 0);
  d.delivery.Start();  // and the start-up sweep takes the temporary ones
  d.delivery.Stop();
  for (const auto& name : d.files()) EXPECT_NE(name.front(), '.') << name;
}

TEST(Delivery, AFullDiskIsReportedInRussian) {
  Delivering d;
  const std::string small = d.out / "small";
  fs::create_directory(small);
  if (RunCommand("mount -t tmpfs -o size=64k tmpfs '" + small + "'").exitCode != 0)
    GTEST_SKIP() << "no tmpfs mount here (needs root)";
  EXPECT_TRUE(d.store->UpdateDocumentSettings(true, small, "", "").ok());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(d.store->AddPage(d.docID, Page("blank_noise.jpg")).ok());
  EXPECT_FALSE(d.delivery.DeliverNow(d.docID, "p").ok());
  EXPECT_EQ(d.store->GetDocument(d.docID)->DeliveryError, "недостаточно места в папке доставки " + small);
  EXPECT_TRUE(fs::is_empty(small));
  RunCommand("umount '" + small + "'");
}

}  // namespace
}  // namespace pelorix::workers

namespace pelorix::workers {
namespace {

TEST(DocumentSettings, SurviveARestart) {
  TempDir dir;
  {
    auto store = Open(dir);
    ASSERT_TRUE(store->UpdateDocumentSettings(false, "/srv/scans", "{title}", "pdf-text").ok());
  }
  const Config c = Open(dir)->GetConfig();
  EXPECT_FALSE(c.TextRecognition);
  EXPECT_EQ(c.DeliveryFolder, "/srv/scans");
  EXPECT_EQ(c.DeliveryPattern, "{title}");
  EXPECT_EQ(c.DeliveryFormat, "pdf-text");
}

TEST(Delivery, EachOutcomeIsAnnounced) {
  Delivering d;
  std::atomic<int> told{0};
  d.delivery.SetOnResult([&] { told++; });
  d.delivery.Start();
  d.delivery.JobEnded(d.docID, "МФУ");
  ASSERT_TRUE(d.delivery.WaitIdle(std::chrono::seconds(20)));
  d.delivery.Stop();
  EXPECT_EQ(told.load(), 1);
  EXPECT_FALSE(d.store->GetDocument(d.docID)->DeliveredFile.empty());
}

}  // namespace
}  // namespace pelorix::workers
