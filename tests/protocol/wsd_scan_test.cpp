#include "devsim/jpeg_page.h"
#include "devsim/wsd_device.h"
#include "protocol/multipart.h"
#include "protocol/wsd_scan.h"
#include "protocol/xml.h"
#include "scan_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace pelorix::protocol {
namespace {

using devsim::Request;
using devsim::WSDDeviceOptions;
using testing::ScanRecorder;

std::string actionOf(const Request& r) {
  std::string a = XMLFirst(r.Body, "Action");
  return a.substr(a.rfind('/') + 1);
}

std::vector<Request> withAction(const std::vector<Request>& reqs, const std::string& op) {
  std::vector<Request> out;
  for (const auto& r : reqs)
    if (actionOf(r) == op) out.push_back(r);
  return out;
}

ScanSettings settings(std::string source, int maxPages = 0) {
  ScanSettings s;
  s.Source = std::move(source);
  s.MaxPages = maxPages;
  s.DPI = 300;
  return s;
}

bool logged(Logger* log, const std::string& text) {
  auto lines = log->Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

WSDDeviceOptions freePort() {
  WSDDeviceOptions o;
  o.Port = 0;
  o.Discovery = false;
  return o;
}

// --- ticket and messages ---

TEST(BuildCreateScanJobXML, FlatbedBlackAndWhiteA4) {
  ScannerInfo info;
  ScanSettings s = settings("platen");
  s.ColorMode = "bw";
  s.PaperSize = "a4";
  std::string x = buildCreateScanJobXML("http://h/WSD/Scan", info, false, s);
  EXPECT_EQ(XMLFirst(x, "ImagesToTransfer"), "1");
  EXPECT_NE(x.find("<wscn:InputSource wscn:MustHonor=\"true\">Platen</wscn:InputSource>"), std::string::npos);
  EXPECT_EQ(XMLFirst(x, "ContentType"), "Text");
  EXPECT_EQ(XMLFirst(x, "ColorProcessing"), "BlackAndWhite1");
  EXPECT_EQ(x.find("Exposure"), std::string::npos);
  EXPECT_EQ(XMLFirst(x, "ScanRegionWidth"), "8268");
  EXPECT_EQ(XMLFirst(x, "ScanRegionHeight"), "11693");
  EXPECT_EQ(XMLFirst(x, "ScanRegionXOffset"), "0");
  std::string res = XMLFirst(x, "Resolution");
  EXPECT_EQ(XMLFirst(res, "Width"), "300");
  EXPECT_EQ(XMLFirst(res, "Height"), "300");
  EXPECT_EQ(XMLFirst(x, "JobName"), "PelorixHub");
  EXPECT_EQ(XMLFirst(x, "JobOriginatingUserName"), "Pelorix");
  EXPECT_EQ(XMLFirst(x, "Format"), "jfif");
  EXPECT_EQ(XMLFirst(x, "Action"), "http://schemas.microsoft.com/windows/2006/08/wdp/scan/CreateScanJob");
  EXPECT_EQ(XMLFirst(XMLFirst(x, "ReplyTo"), "Address"),
            "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
}

TEST(BuildCreateScanJobXML, ExactEnvelopeLayout) {
  std::string x = buildCreateScanJobXML("http://h/a?b=1&c=2", ScannerInfo{}, true, settings("platen"));
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:wscn=\"http://schemas.microsoft.com/windows/2006/08/wdp/scan\"><soap:Header>"
      "<wsa:To>http://h/a?b=1&amp;c=2</wsa:To><wsa:Action>http://schemas.microsoft.com/windows/2006/08/wdp/scan/"
      "CreateScanJob</wsa:Action><wsa:MessageID>uuid:";
  ASSERT_EQ(x.substr(0, head.size()), head);
  const std::string body =
      "</wsa:MessageID><wsa:ReplyTo><wsa:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
      "</wsa:Address></wsa:ReplyTo></soap:Header><soap:Body><wscn:CreateScanJobRequest><wscn:ScanTicket>"
      "<wscn:JobDescription><wscn:JobName>PelorixHub</wscn:JobName><wscn:JobOriginatingUserName>Pelorix"
      "</wscn:JobOriginatingUserName><wscn:JobInformation>PelorixHub</wscn:JobInformation></wscn:JobDescription>"
      "<wscn:DocumentParameters><wscn:Format>jfif</wscn:Format>"
      "<wscn:InputSource>Platen</wscn:InputSource><wscn:ContentType>Mixed</wscn:ContentType><wscn:MediaSides>"
      "<wscn:MediaFront><wscn:ColorProcessing>RGB24</wscn:ColorProcessing><wscn:Resolution><wscn:Width>300"
      "</wscn:Width><wscn:Height>300</wscn:Height></wscn:Resolution></wscn:MediaFront></wscn:MediaSides>"
      "</wscn:DocumentParameters></wscn:ScanTicket></wscn:CreateScanJobRequest></soap:Body></soap:Envelope>";
  ASSERT_EQ(x.size(), head.size() + 36 + body.size());
  EXPECT_EQ(x.substr(head.size() + 36), body);
}

TEST(BuildCreateScanJobXML, ExposureImagesAndRegions) {
  ScannerInfo info;
  ScanSettings s = settings("adf");
  s.Brightness = 10;
  s.Contrast = -5;
  std::string x = buildCreateScanJobXML("u", info, false, s);
  EXPECT_EQ(XMLFirst(x, "Brightness"), "200");
  EXPECT_EQ(XMLFirst(x, "Contrast"), "-100");
  EXPECT_EQ(XMLFirst(x, "ImagesToTransfer"), "0");
  EXPECT_EQ(XMLFirst(x, "InputSource"), "ADF");
  s.MaxPages = 5;
  s.Source = "adf_duplex";
  s.PaperSize = "legal";
  s.ColorMode = "grayscale";
  x = buildCreateScanJobXML("u", info, false, s);
  EXPECT_EQ(XMLFirst(x, "ImagesToTransfer"), "5");
  EXPECT_EQ(XMLFirst(x, "InputSource"), "ADFDuplex");
  EXPECT_EQ(XMLFirst(x, "ScanRegionWidth"), "8500");
  EXPECT_EQ(XMLFirst(x, "ScanRegionHeight"), "14000");
  EXPECT_EQ(XMLFirst(x, "ColorProcessing"), "Grayscale8");
  s = settings("platen");
  s.PaperSize = "letter";
  x = buildCreateScanJobXML("u", info, false, s);
  EXPECT_EQ(XMLFirst(x, "ScanRegionWidth"), "8500");
  EXPECT_EQ(XMLFirst(x, "ScanRegionHeight"), "10984");
  s.PaperSize = "auto";
  x = buildCreateScanJobXML("u", info, false, s);
  EXPECT_EQ(XMLFirst(x, "ScanRegionHeight"), "11700");
}

TEST(BuildCreateScanJobXML, ReducedTicketDropsTheOptionalParts) {
  ScanSettings s = settings("adf", 4);
  s.Brightness = 5;
  std::string x = buildCreateScanJobXML("u", ScannerInfo{}, true, s);
  EXPECT_EQ(x.find("ImagesToTransfer"), std::string::npos);
  EXPECT_EQ(x.find("MustHonor"), std::string::npos);
  EXPECT_EQ(x.find("Exposure"), std::string::npos);
  EXPECT_EQ(x.find("ScanRegion"), std::string::npos);
  EXPECT_EQ(XMLFirst(x, "InputSource"), "ADF");
}

TEST(BuildRetrieveImageXML, EscapesAndNames) {
  std::string x = buildRetrieveImageXML("http://h/s", "7<", "t&\"", "SCAN_001.JPG");
  EXPECT_NE(x.find("<wscn:JobId>7&lt;</wscn:JobId><wscn:JobToken>t&amp;&quot;</wscn:JobToken>"
                   "<wscn:DocumentDescription><wscn:DocumentName>SCAN_001.JPG</wscn:DocumentName>"),
            std::string::npos);
  EXPECT_NE(x.find("<wsa:ReplyTo>"), std::string::npos);
}

TEST(WSDFaults, TextsAndKinds) {
  std::string busy =
      "<s:Fault><s:Code><s:Value>s:Receiver</s:Value></s:Code><s:Reason><s:Text xml:lang=\"en\">Scanner is busy"
      "</s:Text></s:Reason></s:Fault>";
  EXPECT_EQ(extractSoapFault(busy, 500), "Scanner is busy (s:Receiver)");
  EXPECT_TRUE(isFatalWSDDeviceFault(extractSoapFault(busy, 500)));
  EXPECT_EQ(extractSoapFault("<Value>x</Value>", 500), "x");
  EXPECT_EQ(extractSoapFault("<Text>y</Text>", 500), "y");
  EXPECT_EQ(extractSoapFault("", 503), "HTTP 503");
  for (auto t : {"NotReady", "CoverOpen", "Paper JAM", "busy"}) EXPECT_TRUE(isFatalWSDDeviceFault(t)) << t;
  EXPECT_FALSE(isFatalWSDDeviceFault("ClientErrorInvalidArgs"));
  for (auto t : {"wscn:ClientErrorNoImagesAvailable", "NoImagesAvailable", "InputSourceEmpty", "ADFEmpty"})
    EXPECT_TRUE(isNoMoreImagesFault(t)) << t;
  EXPECT_FALSE(isNoMoreImagesFault("ServerErrorInternalError"));
}

TEST(ExtractWSDImage, Forms) {
  std::string jpeg = devsim::MakePageJPEG(1);
  auto img = extractWSDImage("image/JPEG; charset=binary", jpeg);
  EXPECT_EQ(img.MimeType, "image/jpeg");
  EXPECT_EQ(img.Data, jpeg);

  std::string mp = "--B\r\nContent-Type: application/xop+xml\r\n\r\n<soap>" + std::string(200, 'x') +
                   "</soap>\r\n--B\r\nContent-Type: application/binary\r\n\r\n" + jpeg + "\r\n--B--";
  img = extractWSDImage("multipart/related; boundary=B", mp);
  EXPECT_EQ(img.MimeType, "image/jpeg");
  EXPECT_EQ(img.Data, jpeg);

  std::string mp2 = "--B\r\nContent-Type: Image/PNG; x=1\r\n\r\n" + jpeg + "\r\n--B--";
  EXPECT_EQ(extractWSDImage("multipart/related; boundary=B", mp2).MimeType, "image/png");

  img = extractWSDImage("application/soap+xml", "<env>" + jpeg + "</env>");
  EXPECT_EQ(img.MimeType, "image/jpeg");
  EXPECT_EQ(img.Data, jpeg);

  img = extractWSDImage("application/soap+xml", "<env>no image</env>");
  EXPECT_TRUE(img.Data.empty());
  EXPECT_TRUE(img.MimeType.empty());
}

struct ImageCase {
  std::string name;
  std::string contentType;
  std::string body;
  std::string data;  // expected bytes; empty: no image
  std::string mime;
};

TEST(ExtractWSDImage, MultipartChoices) {
  const std::string jpeg = devsim::MakePageJPEG(2);
  const std::string png = "\x89PNG" + std::string(300, 'p');
  const std::string junk(300, 'j');
  auto part = [](const std::string& headers, const std::string& body) {
    return "--B\r\n" + headers + "\r\n\r\n" + body + "\r\n";
  };
  const std::string mpType = "multipart/related; type=\"application/xop+xml\"; boundary=\"B\"";
  const std::string soapPart = part("Content-Type: application/xop+xml; type=\"application/soap+xml\"",
                                    "<soap:Envelope>" + std::string(300, 's') + "</soap:Envelope>");
  const std::vector<ImageCase> cases = {
      {"ImagePartAfterTheSOAPPart", mpType, soapPart + part("Content-Type: image/jpeg", jpeg) + "--B--", jpeg,
       "image/jpeg"},
      {"FirstImagePartWins", mpType,
       part("Content-Type: image/png", png) + part("Content-Type: image/jpeg", jpeg) + "--B--", png, "image/png"},
      {"TinyImagePartIsSkipped", mpType,
       part("Content-Type: image/jpeg", "tiny") + part("Content-Type: image/tiff", junk) + "--B--", junk,
       "image/tiff"},
      {"ImagePartBeatsAnEarlierDataPart", mpType,
       soapPart + part("Content-Type: application/octet-stream", junk) + part("Content-Type: image/jpeg", jpeg) +
           "--B--",
       jpeg, "image/jpeg"},
      {"PartWithoutContentTypeIsData", mpType, soapPart + part("Content-ID: <image>", jpeg) + "--B--", jpeg,
       "image/jpeg"},
      {"SOAPAndXMLPartsAreNeverTheImage", mpType,
       soapPart + part("Content-Type: text/xml", junk) + part("Content-Type: application/soap+xml", junk) + "--B--",
       "", ""},
      {"JPEGInsideTheSOAPPartIsFound", mpType,
       part("Content-Type: application/soap+xml", "<env>" + jpeg + "</env>") + "--B--", jpeg, "image/jpeg"},
      {"BareImageTypeIsLowerCasedAndTrimmed", "Image/TIFF ; x=1", junk, junk, "image/tiff"},
      {"BareImageIsTakenWhateverItsSize", "image/jpeg", "ab", "ab", "image/jpeg"},
      {"EmptyReply", "application/soap+xml", "", "", ""},
  };
  for (const auto& c : cases) {
    WSDImage img = extractWSDImage(c.contentType, c.body);
    EXPECT_EQ(img.Data, c.data) << c.name;
    EXPECT_EQ(img.MimeType, c.mime) << c.name;
  }
}

// --- the driver against the simulated device ---

struct ScanCase {
  std::string name;
  std::function<void(WSDDeviceOptions&)> device;
  ScanSettings settings;
  int pages;
  std::string error;
  int retrieves;     // RetrieveImage requests the device must see
  int creates;       // CreateScanJob requests
  bool cancelJob;    // CancelJob must follow
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanWSDTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanWSDTable, PagesErrorsAndRequests) {
  const ScanCase& c = GetParam();
  WSDDeviceOptions o = freePort();
  if (c.device) c.device(o);
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  info.IP = testing::FreePortAddress();
  info.WSDScanURL = (*dev)->ScanURL();
  ScanRecorder rec;
  auto log = NewLogger(100);
  ScanResult r = ScanWSD(core::Context::Background(), info, rec.Callbacks(), log.get(), c.settings);
  EXPECT_EQ(r.Pages, c.pages);
  EXPECT_EQ(static_cast<int>(rec.pages.size()), c.pages);
  if (c.error.empty()) {
    EXPECT_FALSE(r.Err) << r.Err->Message();
  } else {
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), c.error);
  }
  (*dev)->Stop();
  auto reqs = (*dev)->Log().All();
  auto retrieves = withAction(reqs, "RetrieveImage");
  EXPECT_EQ(static_cast<int>(retrieves.size()), c.retrieves);
  EXPECT_EQ(static_cast<int>(withAction(reqs, "CreateScanJob").size()), c.creates);
  auto cancels = withAction(reqs, "CancelJob");
  EXPECT_EQ(cancels.size(), c.cancelJob ? 1u : 0u);
  if (c.cancelJob && !cancels.empty()) {
    EXPECT_EQ(XMLFirst(cancels[0].Body, "JobId"), "1");
    EXPECT_EQ(cancels[0].Body.find("ReplyTo"), std::string::npos);
  }
  for (size_t i = 0; i < retrieves.size(); ++i) {
    EXPECT_EQ(XMLFirst(retrieves[i].Body, "DocumentName"), fmt::format("SCAN_{:03d}.JPG", i + 1));
    EXPECT_EQ(retrieves[i].Header("accept"), "multipart/related, application/soap+xml, image/jpeg, */*");
    EXPECT_EQ(retrieves[i].Header("content-type"), "application/soap+xml; charset=utf-8");
  }
  for (size_t i = 0; i < rec.pages.size(); ++i) {
    EXPECT_EQ(rec.pages[i].PageNumber, static_cast<int>(i) + 1);
    EXPECT_EQ(rec.pages[i].UsedProtocol, "wsd");
    EXPECT_EQ(rec.pages[i].MimeType, "image/jpeg");
    EXPECT_EQ(rec.pages[i].Data, devsim::MakePageJPEG(static_cast<int>(i) + 1, o.PageWidth, o.PageHeight));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ScanWSDTable,
    ::testing::Values(
        ScanCase{"FlatbedOnePage", nullptr, settings("platen"), 1, "", 1, 1, false},
        ScanCase{"FeederEndedByNoImagesFault", nullptr, settings("adf"), 3, "", 4, 1, false},
        ScanCase{"FeederFaultSentWithStatus200", [](auto& o) { o.FaultsWithStatus200 = true; }, settings("adf"), 3,
                 "", 4, 1, false},
        ScanCase{"FeederEndedByDroppedConnection", [](auto& o) { o.EndMode = "drop"; }, settings("adf"), 3, "", 4, 1,
                 true},
        ScanCase{"FeederEndedByOtherFault", [](auto& o) { o.EndMode = "error"; }, settings("adf"), 3, "", 4, 1, false},
        ScanCase{"FeederEmptyReplyAfterPages", [](auto& o) { o.EndMode = "short"; }, settings("adf"), 3,
                 "WSD вернул пустое изображение", 4, 1, false},
        ScanCase{"EmptyFeeder", [](auto& o) { o.FeederPages = 0; }, settings("adf"), 0,
                 "в сканере нет страниц для сканирования", 1, 1, false},
        ScanCase{"FirstPageOtherFault",
                 [](auto& o) {
                   o.FeederPages = 0;
                   o.EndMode = "error";
                 },
                 settings("adf"), 0, "ошибка WSD RetrieveImage: Internal error (soap:Sender)", 1, 1, false},
        ScanCase{"ReducedTicketAfterRefusal", [](auto& o) { o.RefuseFullTicket = true; }, settings("platen"), 1, "", 1,
                 2, false},
        ScanCase{"JamIsNotRetried", [](auto& o) { o.CreateFault = "jam"; }, settings("platen"), 0,
                 "сканер отклонил задание WSD: Paper jam in the scanner (soap:Sender)", 0, 1, false},
        ScanCase{"BusyIsNotRetried", [](auto& o) { o.CreateFault = "busy"; }, settings("adf"), 0,
                 "сканер отклонил задание WSD: The scanner is busy (soap:Sender)", 0, 1, false},
        ScanCase{"FinalSourcePlatenForFeeder", [](auto& o) { o.FinalInputSource = "platen"; }, settings("adf"), 1,
                 "", 1, 1, false},
        ScanCase{"FinalImagesBoundsTheBatch", [](auto& o) { o.FinalImages = "2"; }, settings("adf"), 2, "", 2, 1,
                 false},
        ScanCase{"MaxPagesBelowFinalImages", [](auto& o) { o.FinalImages = "3"; }, settings("adf", 1), 1, "", 1, 1,
                 false},
        ScanCase{"DuplexTwoSheets",
                 [](auto& o) {
                   o.FeederPages = 2;
                   o.Duplex = true;
                 },
                 settings("adf_duplex"), 4, "", 5, 1, false},
        ScanCase{"OctetStreamPart", [](auto& o) { o.ImageMode = "octet"; }, settings("platen"), 1, "", 1, 1, false},
        ScanCase{"BareImageWithParameter",
                 [](auto& o) {
                   o.ImageMode = "bare";
                   o.BareContentType = "image/jpeg; charset=binary";
                 },
                 settings("platen"), 1, "", 1, 1, false},
        ScanCase{"JPEGEmbeddedInSOAP", [](auto& o) { o.ImageMode = "embedded"; }, settings("adf"), 3, "", 4, 1,
                 false},
        ScanCase{"JamSentWithStatus200IsNotRetried",
                 [](auto& o) {
                   o.CreateFault = "jam";
                   o.FaultsWithStatus200 = true;
                 },
                 settings("adf"), 0, "сканер отклонил задание WSD: Paper jam in the scanner (soap:Sender)", 0, 1,
                 false},
        ScanCase{"BothTicketsRefused", [](auto& o) { o.CreateFault = "invalid"; }, settings("platen"), 0,
                 "сканер отклонил задание WSD: Ticket not accepted (soap:Sender)", 0, 2, false},
        ScanCase{"JobWithoutTokenIsARefusal", [](auto& o) { o.CreateFault = "notoken"; }, settings("adf"), 0,
                 "сканер отклонил задание WSD: HTTP 200", 0, 2, false},
        ScanCase{"FlatbedAsksForOnePageOnly", [](auto& o) { o.FinalImages = "5"; }, settings("platen"), 1, "", 1, 1,
                 false},
        ScanCase{"FinalSourcePlatenInLowerCase",
                 [](auto& o) {
                   o.FinalInputSource = "platen";
                   o.Duplex = true;
                 },
                 settings("adf_duplex"), 1, "", 1, 1, false},
        ScanCase{"UnknownImageCountAsksForAHundred",
                 [](auto& o) {
                   o.FeederPages = 120;
                   o.FinalImages = "0";
                 },
                 settings("adf"), 100, "", 100, 1, false},
        ScanCase{"UnreadableImageCountUsesMaxPages",
                 [](auto& o) {
                   o.FeederPages = 5;
                   o.FinalImages = "many";
                 },
                 settings("adf", 2), 2, "", 2, 1, false},
        ScanCase{"NoImagesFaultWithStatus200OnFirstPage",
                 [](auto& o) {
                   o.FeederPages = 0;
                   o.FaultsWithStatus200 = true;
                 },
                 settings("adf"), 0, "в сканере нет страниц для сканирования", 1, 1, false}),
    [](const auto& info) { return info.param.name; });

// The dropped first page is a transport failure whose text is the platform's: checked apart.
TEST(ScanWSD, FirstPageTransportFailureIsAnError) {
  WSDDeviceOptions o = freePort();
  o.FeederPages = 0;
  o.EndMode = "drop";
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), o);
  ASSERT_TRUE(dev.ok());
  ScannerInfo info;
  info.WSDScanURL = (*dev)->ScanURL();
  ScanResult r = ScanWSD(core::Context::Background(), info, {}, nullptr, settings("adf"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message().rfind("ошибка RetrieveImage: ", 0), 0u) << r.Err->Message();
  EXPECT_NE(r.Err->Cause(), nullptr);
}

TEST(ScanWSD, RetryReportsStatusAndSendsReducedTicket) {
  WSDDeviceOptions o = freePort();
  o.RefuseFullTicket = true;
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), o);
  ASSERT_TRUE(dev.ok());
  ScannerInfo info;
  info.WSDScanURL = (*dev)->ScanURL();
  ScanRecorder rec;
  auto log = NewLogger(100);
  ScanResult r = ScanWSD(core::Context::Background(), info, rec.Callbacks(), log.get(), settings("platen"));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{"Отправка задания WSD на сканер...",
                                                    "Повтор с совместимыми параметрами WSD...",
                                                    "Сканирование страницы (WSD)..."}));
  auto creates = withAction((*dev)->Log().All(), "CreateScanJob");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_NE(creates[0].Body.find("ScanRegion"), std::string::npos);
  EXPECT_EQ(creates[1].Body.find("ScanRegion"), std::string::npos);
  auto lines = log->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[WARN] [WSD] CreateScanJob attempt 1 failed: Unsupported ScanTicket") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("CreateScanJob OK (attempt=2): JobId=1 finalSource=\"Platen\" finalImages=\"0\"") !=
           std::string::npos;
  }));
}

TEST(ScanWSD, FinalPlatenForFeederIsLogged) {
  WSDDeviceOptions o = freePort();
  o.FinalInputSource = "Platen";
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), o);
  ASSERT_TRUE(dev.ok());
  ScannerInfo info;
  info.WSDScanURL = (*dev)->ScanURL();
  ScanRecorder rec;
  auto log = NewLogger(100);
  ScanResult r = ScanWSD(core::Context::Background(), info, rec.Callbacks(), log.get(), settings("adf"));
  EXPECT_EQ(r.Pages, 1);
  auto lines = log->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[WARN] [WSD] Сканер вернул DocumentFinalParameters InputSource=Platen вместо adf (проверьте "
                  "бумагу в АПД) — завершаем после 1 стр.") != std::string::npos;
  }));
  EXPECT_EQ(rec.statuses.back(), "Сканирование страницы (WSD)...");
}

TEST(ScanWSD, CancelDuringRetrieveReturnsWithinASecondAndCancelsTheJob) {
  WSDDeviceOptions o = freePort();
  o.HangAtPage = 2;
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), o);
  ASSERT_TRUE(dev.ok());
  ScannerInfo info;
  info.WSDScanURL = (*dev)->ScanURL();
  core::Context ctx = core::Context::Background().WithCancel();
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    (*dev)->Log().WaitFor([](const auto& reqs) { return withAction(reqs, "RetrieveImage").size() >= 2; },
                          std::chrono::seconds(10));
    cancelledAt = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  ScanRecorder rec;
  ScanResult r = ScanWSD(ctx, info, rec.Callbacks(), nullptr, settings("adf"));
  auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::seconds(1));
  EXPECT_EQ(r.Pages, 1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "сканирование отменено");
  auto cancels = withAction((*dev)->Log().All(), "CancelJob");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(XMLFirst(cancels[0].Body, "JobId"), "1");
}

TEST(ScanWSD, PageStoreFailureStopsWithoutCancelJob) {
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), freePort());
  ASSERT_TRUE(dev.ok());
  ScannerInfo info;
  info.WSDScanURL = (*dev)->ScanURL();
  ScanRecorder rec;
  rec.onPage = [](const ScannedPage& p) -> Status {
    return p.PageNumber == 2 ? Status(core::Error("диск заполнен")) : core::OK();
  };
  ScanResult r = ScanWSD(core::Context::Background(), info, rec.Callbacks(), nullptr, settings("adf"));
  EXPECT_EQ(r.Pages, 2);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "диск заполнен");
  (*dev)->Stop();
  EXPECT_TRUE(withAction((*dev)->Log().All(), "CancelJob").empty());
}

TEST(ScanWSD, NoServiceIsATransportError) {
  ScannerInfo info;
  info.WSDScanURL = "http://127.0.1.2:9/WSD/Scan";
  ScanResult r = ScanWSD(core::Context::Background(), info, {}, nullptr, settings("platen"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message().rfind("ошибка связи WSD: ", 0), 0u) << r.Err->Message();
}

TEST(ScanWSD, ProfileWithoutScanURLUsesTheDefaultAddress) {
  WSDDeviceOptions o;
  o.Discovery = false;
  auto dev = devsim::StartWSDDevice("127.0.1.30", o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  info.IP = "127.0.1.30";
  ScanResult r = ScanWSD(core::Context::Background(), info, {}, nullptr, settings("platen"));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Pages, 1);
  EXPECT_EQ((*dev)->Log().All().front().Path, "/WSD/Scan");
}

TEST(ScanWSD, FeederRequestsStatusesAndLog) {
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), freePort());
  ASSERT_TRUE(dev.ok());
  ScannerInfo info;
  info.WSDScanURL = (*dev)->ScanURL();
  ScanRecorder rec;
  auto log = NewLogger(100);
  ScanResult r = ScanWSD(core::Context::Background(), info, rec.Callbacks(), log.get(), settings("adf"));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  ASSERT_EQ(r.Pages, 3);
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{
                              "Отправка задания WSD на сканер...", "Сканирование страницы 1 (АПД / WSD)...",
                              "Сканирование страницы 2 (АПД / WSD)...", "Сканирование страницы 3 (АПД / WSD)...",
                              "Сканирование страницы 4 (АПД / WSD)..."}));
  (*dev)->Stop();
  auto reqs = (*dev)->Log().All();
  auto creates = withAction(reqs, "CreateScanJob");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Path, "/WSD/Scan");
  EXPECT_EQ(creates[0].Header("content-type"), "application/soap+xml; charset=utf-8");
  EXPECT_NE(creates[0].Body.find("<wscn:ImagesToTransfer>0</wscn:ImagesToTransfer>"
                                 "<wscn:InputSource wscn:MustHonor=\"true\">ADF</wscn:InputSource>"),
            std::string::npos);
  EXPECT_EQ(XMLFirst(creates[0].Body, "ScanRegionHeight"), "11693");  // A4, within the feeder maximum
  EXPECT_EQ(XMLFirst(creates[0].Body, "To"), info.WSDScanURL);
  std::string token;
  for (const auto& rq : withAction(reqs, "RetrieveImage")) {
    EXPECT_EQ(XMLFirst(rq.Body, "JobId"), "1");
    if (token.empty()) token = XMLFirst(rq.Body, "JobToken");
    EXPECT_EQ(XMLFirst(rq.Body, "JobToken"), token);
    EXPECT_EQ(XMLFirst(XMLFirst(rq.Body, "ReplyTo"), "Address"),
              "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
  }
  EXPECT_EQ(token.rfind("tok-", 0), 0u) << token;
  EXPECT_TRUE(logged(log.get(), fmt::format("[INFO] [WSD] Старт WSD: url={} source=adf dpi=300 color=color",
                                            info.WSDScanURL)));
  EXPECT_TRUE(logged(log.get(), fmt::format("Получена страница #1: {} байт (image/jpeg)", rec.pages[0].Data.size())));
  EXPECT_TRUE(logged(log.get(), "[INFO] [WSD] Конец документа (ClientErrorNoImagesAvailable)"));
}

TEST(ScanWSD, DroppedLaterPageIsLoggedAndCancelsTheJob) {
  WSDDeviceOptions o = freePort();
  o.EndMode = "drop";
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), o);
  ASSERT_TRUE(dev.ok());
  ScannerInfo info;
  info.WSDScanURL = (*dev)->ScanURL();
  auto log = NewLogger(100);
  ScanResult r = ScanWSD(core::Context::Background(), info, {}, log.get(), settings("adf"));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Pages, 3);
  EXPECT_TRUE(
      logged(log.get(), "[WARN] [WSD] Завершение АПД после 3 стр. (таймаут/закрытие следующего RetrieveImage: "));
  EXPECT_TRUE(logged(log.get(), "[INFO] [WSD] Отправлен CancelJob для JobId=1"));
}

// A later feeder page that never comes ends the batch after the short limit; the first page and
// a flatbed page get the long one, and their silence is a failure.
TEST(ScanWSD, SilenceEndsAFeederBatchOnlyFromTheSecondPage) {
  struct Case {
    std::string source;
    int hangAtPage;
    int pages;
    bool ok;
  };
  for (const Case& c : {Case{"adf", 0, 3, true}, Case{"adf", 2, 1, true}, Case{"adf", 1, 0, false},
                        Case{"platen", 1, 0, false}}) {
    SCOPED_TRACE(c.source + " hang at " + std::to_string(c.hangAtPage));
    WSDDeviceOptions o = freePort();
    o.EndMode = "silence";
    o.HangAtPage = c.hangAtPage;
    auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), o);
    ASSERT_TRUE(dev.ok());
    ScannerInfo info;
    info.WSDScanURL = (*dev)->ScanURL();
    WSDTiming timing;
    // One limit far above the other, so which one ended the wait is plain from the outcome.
    timing.Long = c.ok ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(300);
    timing.NextPage = c.ok ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(60'000);
    auto log = NewLogger(100);
    auto started = std::chrono::steady_clock::now();
    ScanResult r = ScanWSDWithTiming(core::Context::Background(), info, {}, log.get(), settings(c.source), timing);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(r.Pages, c.pages);
    (*dev)->Stop();
    auto cancels = withAction((*dev)->Log().All(), "CancelJob");
    if (c.ok) {
      EXPECT_FALSE(r.Err) << r.Err->Message();
      EXPECT_EQ(cancels.size(), 1u);
      EXPECT_TRUE(logged(log.get(), fmt::format("Завершение АПД после {} стр.", c.pages)));
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->Message().rfind("ошибка RetrieveImage: ", 0), 0u) << r.Err->Message();
      EXPECT_TRUE(cancels.empty());
    }
  }
}

TEST(ScanWSD, CancelledBeforeTheJobSendsNothingToCancel) {
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), freePort());
  ASSERT_TRUE(dev.ok());
  ScannerInfo info;
  info.WSDScanURL = (*dev)->ScanURL();
  core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  ScanRecorder rec;
  ScanResult r = ScanWSD(ctx, info, rec.Callbacks(), nullptr, settings("adf"));
  EXPECT_EQ(r.Pages, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "сканирование отменено");
  EXPECT_EQ(r.Err->Kind(), core::ErrorKind::Canceled);
  (*dev)->Stop();
  auto reqs = (*dev)->Log().All();
  EXPECT_TRUE(withAction(reqs, "RetrieveImage").empty());
  EXPECT_TRUE(withAction(reqs, "CancelJob").empty());
}

// CancelJob goes out after the job's token is cancelled, so it has a limit of its own: a device
// that never answers it cannot hold the job.
TEST(ScanWSD, UnansweredCancelJobIsBoundedByItsOwnLimit) {
  WSDDeviceOptions o = freePort();
  o.HangAtPage = 2;
  o.HangCancelJob = true;
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), o);
  ASSERT_TRUE(dev.ok());
  ScannerInfo info;
  info.WSDScanURL = (*dev)->ScanURL();
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread canceller([&] {
    (*dev)->Log().WaitFor([](const auto& reqs) { return withAction(reqs, "RetrieveImage").size() >= 2; },
                          std::chrono::seconds(10));
    ctx.Cancel();
  });
  WSDTiming timing;
  timing.Cancel = std::chrono::milliseconds(300);
  auto log = NewLogger(100);
  auto started = std::chrono::steady_clock::now();
  ScanResult r = ScanWSDWithTiming(ctx, info, {}, log.get(), settings("adf"), timing);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.Pages, 1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "сканирование отменено");
  EXPECT_EQ(withAction((*dev)->Log().All(), "CancelJob").size(), 1u);
  EXPECT_TRUE(logged(log.get(), "Отправлен CancelJob для JobId=1"));
}

}  // namespace
}  // namespace pelorix::protocol
