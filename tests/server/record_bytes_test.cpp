// Every key of every record, as the hub writes it: meta.json, the state snapshot's documents,
// config.json, the queue's jobs and requests and the profiles. The expected bytes were written
// by the hand-made writers that came before the field tables, with every optional key set and
// texts that need each kind of escape, so a table that writes one byte differently goes red.
#include "queue/job.h"
#include "server/state_encoder.h"
#include "storage/records.h"

#include <gtest/gtest.h>

namespace pelorix::server::testing {
namespace {

// The initializer is positional, so its order must follow the struct's: protocol, source, colour
// mode, paper size, dpi, brightness -7, contrast 12, maxPages 4, then three flags. Integer members
// that trade places still compile, and show up only as moved values in the expected bytes. The
// config, job and request builders share these settings, so a changed value has to be edited in
// kConfig, kJob and kRequest.
protocol::ScanSettings fullSettings() {
  return protocol::ScanSettings{"escl", "adf_duplex", "grayscale", "legal", 600, -7, 12, 4, true, true, true};
}

protocol::ScannerInfo fullScanner() {
  protocol::ScannerInfo s;
  s.ID = "wia_x";
  s.IP = "127.0.0.9";
  s.Name = "Сканер <\"1\"> & \\ \x01";
  s.Model = "MFC \xC3\x28";
  s.Manufacturer = "Brother";
  s.Serial = "E7";
  s.Icon = "usb";
  s.Location = "каб. 5\n";
  s.PreferredProtocol = "wia";
  s.DefaultSource = "adf";
  s.DefaultColorMode = "bw";
  s.DefaultPaperSize = "a5";
  s.DefaultDPI = 150;
  s.WSDDeviceURL = "http://127.0.0.9:5357/d";
  s.WSDScanURL = "http://127.0.0.9:5357/s";
  s.ESCLBaseURL = "http://127.0.0.9/eSCL";
  s.NativePort = 54922;
  s.WIADeviceID = "{6BDD1FC6}\\0001";
  s.HasWSD = s.HasNative54921 = s.HasESCL = s.HasWIA = true;
  s.SupportsPlaten = s.SupportsADF = s.SupportsDuplex = true;
  s.MaxPlatenWidth1000 = 8501;
  s.MaxPlatenHeight1000 = 11701;
  s.MaxADFWidth1000 = 8502;
  s.MaxADFHeight1000 = 14001;
  s.SupportedDPIs = {75, 1200};
  s.StatusText = "Готов \xE2\x80\xA8";
  s.DiscoverySource = "WS-Discovery";
  s.Online = true;
  s.LastCheckedUnix = 1767000123;
  s.DefaultSkipBlankPages = s.DefaultUpright = true;
  return s;
}

// The id and the three file names depend on i: 1 gives pg_1, pg_1_orig.jpg and so on. CreatedAt is
// -(2^53 + 1), which a double cannot hold, so a writer that passed it through floating point would
// print a neighbouring number. Version is the largest 32-bit int, and the negative height checks
// the sign.
storage::PageMeta fullPage(int i) {
  storage::PageMeta p;
  p.ID = "pg_" + std::to_string(i);
  p.OrigFile = p.ID + "_orig.jpg";
  p.EditFile = p.ID + "_edit.jpg";
  p.ThumbFile = p.ID + "_thumb.jpg";
  p.Width = 2480;
  p.Height = -3508;
  p.DPI = 300;
  p.Protocol = "wsd";
  p.RotationDeg = 270;
  p.Filter = "bw";
  p.Version = 2147483647;
  p.CreatedAt = -9007199254740993LL;
  p.Straighten = p.StraightenPending = p.UprightPending = true;
  return p;
}

// The title mixes characters that are escaped with ones that are not. <, >, & and the quotes are
// escaped, and so is U+2029 (\xE2\x80\xA9), while \x7f and the four-byte emoji pass through as
// they are. The last two bytes, \xE2\x80, are a sequence cut short and come out as a single
// replacement character. Two pages are needed to show the separator between array elements.
storage::Document fullDocument() {
  storage::Document d;
  d.ID = "doc_1";
  d.Title = "Акт <1> & \"2\" \xE2\x80\xA9 \x7f \xF0\x9F\x93\xA0 \xE2\x80";
  d.Author = "Анна";
  d.ScannerID = "prof_x";
  d.ScannerName = "Сканер";
  d.CreatedAt = 1700000000;
  d.UpdatedAt = 9007199254740993LL;
  d.Pages = {fullPage(1), fullPage(2)};
  d.DeliveredFile = "Акт.pdf";
  d.DeliveryError = "нет папки";
  d.DeliveryDue = true;
  return d;
}

// The second scanner has nothing but an id, so the expected text also shows how unset fields are
// written: which keys stay with an empty value and which are left out. TextRecognition is false to
// show that a false value is still written here. The PIN strings are plain text to the writer and
// must come through unchanged.
storage::Config fullConfig() {
  storage::Config c;
  c.HubName = "Офис";
  c.ListenAddr = "127.0.0.1:9000";
  c.AccessPIN = "pbkdf2$a";
  c.AdminPIN = "pbkdf2$b";
  c.RetentionHours = -1;
  c.DefaultSettings = fullSettings();
  protocol::ScannerInfo bare;
  bare.ID = "prof_bare";
  c.Scanners = {fullScanner(), bare};
  c.TextRecognition = false;
  c.DeliveryFolder = "C:\\Сканы";
  c.DeliveryPattern = "{date}_{title}";
  c.DeliveryFormat = "pdf-text";
  c.AllowedOrigins = {"http://intranet:8080", "https://a.b"};
  c.HostNames = {"scan.office.lan"};
  c.ESCLServer = c.ESCLWithoutPIN = c.ESCLSkipInbox = true;
  return c;
}

// Fields that are easy to confuse get different values: AppendDocID is doc_0 and TargetDocID
// doc_1, and the three times are one second apart, so exchanging two of them changes the bytes.
// StatusMessage and Error likewise hold different texts.
queue::Job fullJob() {
  queue::Job j;
  j.ID = "job_1";
  j.Position = 2;
  j.ScannerID = "prof_x";
  j.ScannerName = "Сканер";
  j.Author = "Анна";
  j.ClientHost = "127.0.0.1";
  j.DocTitle = "Акт";
  j.AppendDocID = "doc_0";
  j.TargetDocID = "doc_1";
  j.Priority = 1;
  j.Settings = fullSettings();
  j.Status = "failed";
  j.StatusMessage = "Ошибка сканирования";
  j.PagesScanned = 3;
  j.Error = "нет бумаги";
  j.CreatedAt = 1767000000;
  j.StartedAt = 1767000001;
  j.FinishedAt = 1767000002;
  j.BlankPagesSkipped = 2;
  return j;
}

// The values repeat those of fullJob for the fields both records have, so the settings object in
// kRequest must match the one in kJob byte for byte. Change a shared value in both builders and
// both texts together.
queue::EnqueueRequest fullRequest() {
  queue::EnqueueRequest r;
  r.ScannerID = "prof_x";
  r.Author = "Анна";
  r.ClientHost = "127.0.0.1";
  r.DocTitle = "Акт";
  r.AppendDocID = "doc_0";
  r.Priority = 1;
  r.Settings = fullSettings();
  return r;
}

const char* const kMeta =
    "{\n"
    "  \"id\": \"doc_1\",\n"
    "  \"title\": \"Акт \\u003c1\\u003e \\u0026 \\\"2\\\" \\u2029 \x7f"" 📠 �\",\n"
    "  \"author\": \"Анна\",\n"
    "  \"scannerId\": \"prof_x\",\n"
    "  \"scannerName\": \"Сканер\",\n"
    "  \"createdAt\": 1700000000,\n"
    "  \"updatedAt\": 9007199254740993,\n"
    "  \"pages\": [\n"
    "    {\n"
    "      \"id\": \"pg_1\",\n"
    "      \"origFile\": \"pg_1_orig.jpg\",\n"
    "      \"editFile\": \"pg_1_edit.jpg\",\n"
    "      \"thumbFile\": \"pg_1_thumb.jpg\",\n"
    "      \"width\": 2480,\n"
    "      \"height\": -3508,\n"
    "      \"dpi\": 300,\n"
    "      \"protocol\": \"wsd\",\n"
    "      \"rotationDeg\": 270,\n"
    "      \"filter\": \"bw\",\n"
    "      \"version\": 2147483647,\n"
    "      \"createdAt\": -9007199254740993,\n"
    "      \"straighten\": true,\n"
    "      \"straightenPending\": true,\n"
    "      \"uprightPending\": true\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"pg_2\",\n"
    "      \"origFile\": \"pg_2_orig.jpg\",\n"
    "      \"editFile\": \"pg_2_edit.jpg\",\n"
    "      \"thumbFile\": \"pg_2_thumb.jpg\",\n"
    "      \"width\": 2480,\n"
    "      \"height\": -3508,\n"
    "      \"dpi\": 300,\n"
    "      \"protocol\": \"wsd\",\n"
    "      \"rotationDeg\": 270,\n"
    "      \"filter\": \"bw\",\n"
    "      \"version\": 2147483647,\n"
    "      \"createdAt\": -9007199254740993,\n"
    "      \"straighten\": true,\n"
    "      \"straightenPending\": true,\n"
    "      \"uprightPending\": true\n"
    "    }\n"
    "  ],\n"
    "  \"deliveredFile\": \"Акт.pdf\",\n"
    "  \"deliveryError\": \"нет папки\",\n"
    "  \"deliveryDue\": true\n"
    "}";

// The same document as kMeta in compact form, less three keys that the state leaves out:
// straightenPending and uprightPending on each page, and deliveryDue on the document. They are
// true in the fixture, so their absence comes from the field being hidden and not from its value.
// straighten stays.
const char* const kState =
    "{\"id\":\"doc_1\",\"title\":\"Акт \\u003c1\\u003e \\u0026 \\\"2\\\" \\u2029 \x7f"" 📠 �\",\"author\":\"Анна\","
    "\"scannerId\":\"prof_x\",\"scannerName\":\"Сканер\",\"createdAt\":1700000000,"
    "\"updatedAt\":9007199254740993,\"pages\":[{\"id\":\"pg_1\",\"origFile\":\"pg_1_orig.jpg\","
    "\"editFile\":\"pg_1_edit.jpg\",\"thumbFile\":\"pg_1_thumb.jpg\",\"width\":2480,\"height\":-3508,"
    "\"dpi\":300,\"protocol\":\"wsd\",\"rotationDeg\":270,\"filter\":\"bw\",\"version\":2147483647,"
    "\"createdAt\":-9007199254740993,\"straighten\":true},{\"id\":\"pg_2\",\"origFile\":\"pg_2_orig.jpg\","
    "\"editFile\":\"pg_2_edit.jpg\",\"thumbFile\":\"pg_2_thumb.jpg\",\"width\":2480,\"height\":-3508,"
    "\"dpi\":300,\"protocol\":\"wsd\",\"rotationDeg\":270,\"filter\":\"bw\",\"version\":2147483647,"
    "\"createdAt\":-9007199254740993,\"straighten\":true}],\"deliveredFile\":\"Акт.pdf\","
    "\"deliveryError\":\"нет папки\"}";

// In the bare scanner the empty strings, zeros and false flags are written out, but wiaDeviceId,
// defaultSkipBlankPages and defaultUpright vanish, and the empty list of resolutions becomes null,
// not []. Four backslashes in the source are two in the output, which stand for one in the value.
const char* const kConfig =
    "{\n"
    "  \"hubName\": \"Офис\",\n"
    "  \"listenAddr\": \"127.0.0.1:9000\",\n"
    "  \"accessPin\": \"pbkdf2$a\",\n"
    "  \"adminPin\": \"pbkdf2$b\",\n"
    "  \"retentionHours\": -1,\n"
    "  \"defaultSettings\": {\n"
    "    \"protocol\": \"escl\",\n"
    "    \"source\": \"adf_duplex\",\n"
    "    \"colorMode\": \"grayscale\",\n"
    "    \"paperSize\": \"legal\",\n"
    "    \"dpi\": 600,\n"
    "    \"brightness\": -7,\n"
    "    \"contrast\": 12,\n"
    "    \"maxPages\": 4,\n"
    "    \"skipBlankPages\": true,\n"
    "    \"straighten\": true,\n"
    "    \"upright\": true\n"
    "  },\n"
    "  \"scanners\": [\n"
    "    {\n"
    "      \"id\": \"wia_x\",\n"
    "      \"ip\": \"127.0.0.9\",\n"
    "      \"name\": \"Сканер \\u003c\\\"1\\\"\\u003e \\u0026 \\\\ \\u0001\",\n"
    "      \"model\": \"MFC �(\",\n"
    "      \"manufacturer\": \"Brother\",\n"
    "      \"serial\": \"E7\",\n"
    "      \"icon\": \"usb\",\n"
    "      \"location\": \"каб. 5\\n\",\n"
    "      \"preferredProtocol\": \"wia\",\n"
    "      \"defaultSource\": \"adf\",\n"
    "      \"defaultColorMode\": \"bw\",\n"
    "      \"defaultPaperSize\": \"a5\",\n"
    "      \"defaultDpi\": 150,\n"
    "      \"wsdDeviceUrl\": \"http://127.0.0.9:5357/d\",\n"
    "      \"wsdScanUrl\": \"http://127.0.0.9:5357/s\",\n"
    "      \"esclBaseUrl\": \"http://127.0.0.9/eSCL\",\n"
    "      \"nativePort\": 54922,\n"
    "      \"wiaDeviceId\": \"{6BDD1FC6}\\\\0001\",\n"
    "      \"hasWsd\": true,\n"
    "      \"hasNative54921\": true,\n"
    "      \"hasEscl\": true,\n"
    "      \"hasWia\": true,\n"
    "      \"supportsPlaten\": true,\n"
    "      \"supportsAdf\": true,\n"
    "      \"supportsDuplex\": true,\n"
    "      \"maxPlatenWidth1000\": 8501,\n"
    "      \"maxPlatenHeight1000\": 11701,\n"
    "      \"maxAdfWidth1000\": 8502,\n"
    "      \"maxAdfHeight1000\": 14001,\n"
    "      \"supportedDpis\": [\n"
    "        75,\n"
    "        1200\n"
    "      ],\n"
    "      \"statusText\": \"Готов \\u2028\",\n"
    "      \"discoverySource\": \"WS-Discovery\",\n"
    "      \"online\": true,\n"
    "      \"lastCheckedUnix\": 1767000123,\n"
    "      \"defaultSkipBlankPages\": true,\n"
    "      \"defaultUpright\": true\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"prof_bare\",\n"
    "      \"ip\": \"\",\n"
    "      \"name\": \"\",\n"
    "      \"model\": \"\",\n"
    "      \"manufacturer\": \"\",\n"
    "      \"serial\": \"\",\n"
    "      \"icon\": \"\",\n"
    "      \"location\": \"\",\n"
    "      \"preferredProtocol\": \"\",\n"
    "      \"defaultSource\": \"\",\n"
    "      \"defaultColorMode\": \"\",\n"
    "      \"defaultPaperSize\": \"\",\n"
    "      \"defaultDpi\": 0,\n"
    "      \"wsdDeviceUrl\": \"\",\n"
    "      \"wsdScanUrl\": \"\",\n"
    "      \"esclBaseUrl\": \"\",\n"
    "      \"nativePort\": 0,\n"
    "      \"hasWsd\": false,\n"
    "      \"hasNative54921\": false,\n"
    "      \"hasEscl\": false,\n"
    "      \"hasWia\": false,\n"
    "      \"supportsPlaten\": false,\n"
    "      \"supportsAdf\": false,\n"
    "      \"supportsDuplex\": false,\n"
    "      \"maxPlatenWidth1000\": 0,\n"
    "      \"maxPlatenHeight1000\": 0,\n"
    "      \"maxAdfWidth1000\": 0,\n"
    "      \"maxAdfHeight1000\": 0,\n"
    "      \"supportedDpis\": null,\n"
    "      \"statusText\": \"\",\n"
    "      \"discoverySource\": \"\",\n"
    "      \"online\": false,\n"
    "      \"lastCheckedUnix\": 0\n"
    "    }\n"
    "  ],\n"
    "  \"textRecognition\": false,\n"
    "  \"deliveryFolder\": \"C:\\\\Сканы\",\n"
    "  \"deliveryPattern\": \"{date}_{title}\",\n"
    "  \"deliveryFormat\": \"pdf-text\",\n"
    "  \"allowedOrigins\": [\n"
    "    \"http://intranet:8080\",\n"
    "    \"https://a.b\"\n"
    "  ],\n"
    "  \"hostNames\": [\n"
    "    \"scan.office.lan\"\n"
    "  ],\n"
    "  \"esclServer\": true,\n"
    "  \"esclWithoutPin\": true,\n"
    "  \"esclSkipInbox\": true\n"
    "}";

// Keys follow the record's own order, not the alphabet: in a sorted object author would come
// before id. The settings sit inline between priority and status.
const char* const kJob =
    "{\"id\":\"job_1\",\"position\":2,\"scannerId\":\"prof_x\",\"scannerName\":\"Сканер\",\"author\":\"Анна\","
    "\"clientHost\":\"127.0.0.1\",\"docTitle\":\"Акт\",\"appendDocId\":\"doc_0\",\"targetDocId\":\"doc_1\","
    "\"priority\":1,\"settings\":{\"protocol\":\"escl\",\"source\":\"adf_duplex\",\"colorMode\":\"grayscale\","
    "\"paperSize\":\"legal\",\"dpi\":600,\"brightness\":-7,\"contrast\":12,\"maxPages\":4,"
    "\"skipBlankPages\":true,\"straighten\":true,\"upright\":true},\"status\":\"failed\","
    "\"statusMessage\":\"Ошибка сканирования\",\"pagesScanned\":3,\"error\":\"нет бумаги\","
    "\"createdAt\":1767000000,\"startedAt\":1767000001,\"finishedAt\":1767000002,"
    "\"blankPagesSkipped\":2}";

// Keys shared with the job keep the same relative order. What the queue adds to a job, such as id,
// position and status, has no key here.
const char* const kRequest =
    "{\"scannerId\":\"prof_x\",\"author\":\"Анна\",\"clientHost\":\"127.0.0.1\",\"docTitle\":\"Акт\","
    "\"appendDocId\":\"doc_0\",\"priority\":1,\"settings\":{\"protocol\":\"escl\",\"source\":\"adf_duplex\","
    "\"colorMode\":\"grayscale\",\"paperSize\":\"legal\",\"dpi\":600,\"brightness\":-7,\"contrast\":12,"
    "\"maxPages\":4,\"skipBlankPages\":true,\"straighten\":true,\"upright\":true}}";

// The first scanner of kConfig without the whitespace: the resolutions shrink from four lines to
// [75,1200], while values, escapes and key order stay equal. A change to the full scanner
// therefore has to be made in both texts.
const char* const kScanner =
    "{\"id\":\"wia_x\",\"ip\":\"127.0.0.9\",\"name\":\"Сканер \\u003c\\\"1\\\"\\u003e \\u0026 \\\\ \\u0001\","
    "\"model\":\"MFC �(\",\"manufacturer\":\"Brother\",\"serial\":\"E7\",\"icon\":\"usb\","
    "\"location\":\"каб. 5\\n\",\"preferredProtocol\":\"wia\",\"defaultSource\":\"adf\","
    "\"defaultColorMode\":\"bw\",\"defaultPaperSize\":\"a5\",\"defaultDpi\":150,"
    "\"wsdDeviceUrl\":\"http://127.0.0.9:5357/d\",\"wsdScanUrl\":\"http://127.0.0.9:5357/s\","
    "\"esclBaseUrl\":\"http://127.0.0.9/eSCL\",\"nativePort\":54922,\"wiaDeviceId\":\"{6BDD1FC6}\\\\0001\","
    "\"hasWsd\":true,\"hasNative54921\":true,\"hasEscl\":true,\"hasWia\":true,\"supportsPlaten\":true,"
    "\"supportsAdf\":true,\"supportsDuplex\":true,\"maxPlatenWidth1000\":8501,"
    "\"maxPlatenHeight1000\":11701,\"maxAdfWidth1000\":8502,\"maxAdfHeight1000\":14001,"
    "\"supportedDpis\":[75,1200],\"statusText\":\"Готов \\u2028\",\"discoverySource\":\"WS-Discovery\","
    "\"online\":true,\"lastCheckedUnix\":1767000123,\"defaultSkipBlankPages\":true,"
    "\"defaultUpright\":true}";

// AppendDocumentJSON adds to the string it is given, so state must start empty. It writes the
// snapshot text directly, while the other five go through ToJson and a dump: indented for
// meta.json and config.json, compact for the rest. Comparing two writers with each other would
// miss a change made to both alike; fixed bytes catch it. EXPECT lets the remaining records be
// compared after one fails.
TEST(RecordBytes, EveryKeyOfEveryRecordAsWrittenBefore) {
  std::string state;
  AppendDocumentJSON(state, fullDocument());
  EXPECT_EQ(core::DumpIndented(storage::ToJson(fullDocument())), kMeta);
  EXPECT_EQ(state, kState);
  EXPECT_EQ(core::DumpIndented(storage::ToJson(fullConfig())), kConfig);
  EXPECT_EQ(core::DumpCompact(queue::ToJson(fullJob())), kJob);
  EXPECT_EQ(core::DumpCompact(queue::ToJson(fullRequest())), kRequest);
  EXPECT_EQ(core::DumpCompact(protocol::ToJson(fullScanner())), kScanner);
}

}  // namespace
}  // namespace pelorix::server::testing
