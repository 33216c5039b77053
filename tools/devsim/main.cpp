// pelorix-devsim: runs one simulated scanner on an address until interrupted.
#include "devsim/args.h"
#include "devsim/brother_running.h"
#include "devsim/escl_device.h"
#include "devsim/page_fault.h"
#include "devsim/replay.h"
#include "devsim/wsd_device.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pelorix;
using namespace pelorix::devsim;

namespace {

using Starter = std::function<core::Result<std::unique_ptr<RunningDevice>>(const std::string& address, Args& args)>;

// One kind of simulator: name is what --device must equal exactly, usage is the help on its
// options, and start reads those options and brings the device up. main picks an entry by name and
// usage() prints them all, so a row in kinds() serves both.
struct DeviceKind {
  const char* name;
  std::string usage;
  Starter start;
};

// Shared by the escl and wsd help, whose starters both call ReadPageFaults; an option added there
// needs its line here too.
constexpr const char* kPageFaultUsage =
    "  --drop-mid-page N    page N stops half way and the connection closes\n"
    "  --stall-mid-page N   page N stops half way and nothing more comes (the connection stays open)\n"
    "  --garbage-page N     page N is random bytes that are no image\n";

// --drop-mid-page N, --stall-mid-page N, --garbage-page N of the HTTP devices.
core::Status ReadPageFaults(Args& a, PageFaults& out) {
  // Pairs each option name with the address of its field, so one loop reads, checks and stores all
  // three. The field's present value is handed to Int as the default. The first bad value ends the
  // loop with the earlier fields already written; the starters drop the whole options struct in
  // that case.
  for (auto [key, field] : {std::pair{"drop-mid-page", &out.DropMidPage}, std::pair{"stall-mid-page", &out.StallMidPage},
                            std::pair{"garbage-page", &out.GarbagePage}}) {
    auto v = a.Int(key, *field);
    if (!v.ok()) return v.error();
    // 0 passes and spoils no page, while -1 is refused. A number past the last page of a job is
    // not caught, since this function does not know how many pages there will be.
    if (*v < 0) return core::Error(std::string("--") + key + " must be a page number (1, 2, ...) or 0");
    *field = *v;
  }
  return core::OK();
}

// Unwraps a Result into lhs or returns its error from the enclosing function, so it fits only
// where the return type can be made from that error. lhs must be declared beforehand, because a
// declaration inside the do block would end with it; that is why the starters declare port on a
// line of its own. The do/while wrapper makes the macro a single statement.
#define TRY_ASSIGN(lhs, expr)               \
  do {                                      \
    auto _r = (expr);                       \
    if (!_r.ok()) return _r.error();        \
    lhs = *_r;                              \
  } while (0)

// Fills the eSCL options from the command line, then starts the device. Most reads pass the
// field's own value as the default, so the defaults live in ESCLDeviceOptions and the numbers in
// the help text must be kept in step with them. The device is started last, so a bad value is
// reported before anything listens.
core::Result<std::unique_ptr<RunningDevice>> startESCL(const std::string& address, Args& a) {
  ESCLDeviceOptions o;
  // Read before the port because the port's default depends on it: --tls alone gives 443, neither
  // option gives 80, and --tls --port 8443 gives 8443.
  TRY_ASSIGN(o.TLS, a.Bool("tls", false));
  int port;
  TRY_ASSIGN(port, a.Int("port", o.TLS ? 443 : 80));
  o.Port = static_cast<uint16_t>(port);
  o.BasePath = a.Str("base-path", o.BasePath);
  o.MakeAndModel = a.Str("model", o.MakeAndModel);
  o.Serial = a.Str("serial", o.Serial);
  TRY_ASSIGN(o.Platen, a.Bool("platen", o.Platen));
  TRY_ASSIGN(o.Adf, a.Bool("adf", o.Adf));
  TRY_ASSIGN(o.Duplex, a.Bool("duplex", o.Duplex));
  TRY_ASSIGN(o.FeederPages, a.Int("pages", o.FeederPages));
  TRY_ASSIGN(o.BusyBeforePage, a.Int("busy", o.BusyBeforePage));
  TRY_ASSIGN(o.EndStatus, a.Int("end-status", o.EndStatus));
  o.Location = a.Str("location", o.Location);
  TRY_ASSIGN(o.RejectStatus, a.Int("reject", o.RejectStatus));
  TRY_ASSIGN(o.HangAtPage, a.Int("hang-at-page", o.HangAtPage));
  // The default is converted to int to suit Int. A value of -1 has to get through here, as it asks
  // for a body without end.
  TRY_ASSIGN(o.PageBodyMiB, a.Int("page-body-mib", int(o.PageBodyMiB)));
  if (auto st = ReadPageFaults(a, o.Faults); !st.ok()) return st.error();
  o.PageContentType = a.Str("page-content-type", o.PageContentType);
  TRY_ASSIGN(o.BusyOnCreate, a.Int("busy-create", o.BusyOnCreate));
  // Has tells an absent option, which keeps the built-in list, from a given one, which replaces
  // the list entirely, even with nothing.
  if (a.Has("color-modes")) {
    o.ColorModes.clear();
    std::string list = a.Str("color-modes", "");
    // i is the start of a piece and j its end. In "Grayscale8,,RGB24", i=0 and j=10 give the first
    // mode, i=11 and j=11 an empty piece that is skipped, and i=12 finds no more commas, so j
    // becomes 17, the length, and gives RGB24. Then i is 18 and the loop ends. Blanks are not
    // trimmed.
    for (size_t i = 0; i < list.size();) {
      size_t j = list.find(',', i);
      if (j == std::string::npos) j = list.size();
      if (j > i) o.ColorModes.push_back(list.substr(i, j - i));
      i = j + 1;
    }
  }
  TRY_ASSIGN(o.NotFoundBeforeFirst, a.Int("not-found-first", o.NotFoundBeforeFirst));
  TRY_ASSIGN(o.PageDelayMs, a.Int("page-delay", o.PageDelayMs));
  TRY_ASSIGN(o.FalseNotFoundWindowMs, a.Int("false-404-window", o.FalseNotFoundWindowMs));
  o.PageFormat = a.Str("page-format", o.PageFormat);
  if (std::string file = a.Str("page-file", ""); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    o.PageBytes.assign(std::istreambuf_iterator<char>(in), {});
    // A file that cannot be opened yields no bytes, so this one test covers a missing file as well
    // as an empty one.
    if (o.PageBytes.empty()) return core::Errorf("--page-file {}: nothing to read", file);
  }
  // Takes the two eSCL documents and leaves the WSD one. LoadReplay is content with any one of its
  // files, so either string may be empty here.
  if (std::string dir = a.Str("replay", ""); !dir.empty()) {
    auto r = LoadReplay(dir);
    if (!r.ok()) return r.error();
    o.ReplayCapabilities = r->ESCLCapabilities;
    o.ReplayStatus = r->ESCLStatus;
  }
  auto d = StartESCLDevice(address, o);
  if (!d.ok()) return d.error();
  // Moves the device out of the local result into the pointer type that Starter returns, so main
  // owns every kind in the same way.
  return std::unique_ptr<RunningDevice>(std::move(*d));
}

// Follows the same pattern as startESCL: read every option, then start. Text options such as
// --end, --state and --image are passed on as typed; they are not compared here with the words
// listed in the help.
core::Result<std::unique_ptr<RunningDevice>> startWSD(const std::string& address, Args& a) {
  WSDDeviceOptions o;
  TRY_ASSIGN(o.TLS, a.Bool("tls", false));
  int port;
  // Uses the TLS flag read above for its default, so the two reads must stay in this order.
  TRY_ASSIGN(port, a.Int("port", o.TLS ? 443 : 80));
  o.Port = static_cast<uint16_t>(port);
  o.DevicePath = a.Str("device-path", o.DevicePath);
  o.ScanPath = a.Str("scan-path", o.ScanPath);
  // The four switches from here to AnswerNothing are read independently and any mix is let
  // through; how they combine is decided by the device, not here.
  TRY_ASSIGN(o.Discovery, a.Bool("discovery", o.Discovery));
  TRY_ASSIGN(o.Multicast, a.Bool("multicast", o.Multicast));
  TRY_ASSIGN(o.DiscoverySilent, a.Bool("discovery-silent", o.DiscoverySilent));
  TRY_ASSIGN(o.AnswerNothing, a.Bool("answer-nothing", o.AnswerNothing));
  o.AdvertisedHost = a.Str("advertise-host", o.AdvertisedHost);
  o.ExtraXAddrs = a.Str("extra-xaddrs", o.ExtraXAddrs);
  TRY_ASSIGN(o.PrinterService, a.Bool("printer-service", o.PrinterService));
  TRY_ASSIGN(o.ScannerService, a.Bool("scanner-service", o.ScannerService));
  TRY_ASSIGN(o.ElementsFault, a.Bool("elements-fault", o.ElementsFault));
  o.Resolutions = a.Str("resolutions", o.Resolutions);
  o.Model = a.Str("model", o.Model);
  o.FriendlyName = a.Str("name", o.FriendlyName);
  o.State = a.Str("state", o.State);
  // --adf, --duplex, --pages and --hang-at-page are also escl options, but each starter fills its
  // own struct, so a default changed for one kind does not change the other.
  TRY_ASSIGN(o.Adf, a.Bool("adf", o.Adf));
  TRY_ASSIGN(o.Duplex, a.Bool("duplex", o.Duplex));
  TRY_ASSIGN(o.FeederPages, a.Int("pages", o.FeederPages));
  TRY_ASSIGN(o.RefuseFullTicket, a.Bool("refuse-full-ticket", o.RefuseFullTicket));
  o.CreateFault = a.Str("create-fault", o.CreateFault);
  o.FinalInputSource = a.Str("final-source", o.FinalInputSource);
  o.FinalImages = a.Str("final-images", o.FinalImages);
  o.EndMode = a.Str("end", o.EndMode);
  TRY_ASSIGN(o.FaultsWithStatus200, a.Bool("faults-200", o.FaultsWithStatus200));
  TRY_ASSIGN(o.HangAtPage, a.Int("hang-at-page", o.HangAtPage));
  TRY_ASSIGN(o.HangCancelJob, a.Bool("hang-cancel", o.HangCancelJob));
  // Fills this device's own Faults in place; a negative page number ends the start here with the
  // message from ReadPageFaults.
  if (auto st = ReadPageFaults(a, o.Faults); !st.ok()) return st.error();
  o.ImageMode = a.Str("image", o.ImageMode);
  o.ColorEntries = a.Str("color-entries", o.ColorEntries);
  TRY_ASSIGN(o.WarmUpFaults, a.Int("warm-up-faults", o.WarmUpFaults));
  TRY_ASSIGN(o.RequireJobInformation, a.Bool("require-job-information", o.RequireJobInformation));
  TRY_ASSIGN(o.RequireEndpointTo, a.Bool("require-endpoint-to", o.RequireEndpointTo));
  if (std::string dir = a.Str("replay", ""); !dir.empty()) {
    // Only the scanner elements matter to this kind. A folder with nothing but eSCL recordings
    // still loads, and ReplayElements is then an empty string.
    auto r = LoadReplay(dir);
    if (!r.ok()) return r.error();
    o.ReplayElements = r->WSDElements;
  }
  auto d = StartWSDDevice(address, o);
  if (!d.ok()) return d.error();
  return std::unique_ptr<RunningDevice>(std::move(*d));
}

// Further device kinds add one entry here, with a starter in a file of their own.
const std::vector<DeviceKind>& kinds() {
  // Built on the first call and not changed afterwards, so the DeviceKind pointer that main keeps
  // stays valid. The long help texts begin as a std::string because kPageFaultUsage is a plain
  // pointer, and a literal and a pointer cannot be joined with +. The order of the rows is the
  // order in the help.
  static const std::vector<DeviceKind> k = {
      {"escl",
       std::string("  --port N             HTTP port (80; 443 with --tls)\n"
       "  --tls                https with a self-signed certificate made at start\n"
       "  --base-path P        eSCL root (/eSCL)\n"
       "  --model TEXT         MakeAndModel; --serial TEXT\n"
       "  --platen B --adf B --duplex B   what the capabilities offer (all true)\n"
       "  --pages N            sheets in the feeder per job (3); duplex gives two pages a sheet\n"
       "  --busy N             answer NextDocument 503 N times before each page (0)\n"
       "  --end-status N       NextDocument once no page is left: 404 (default), 204, ...\n"
       "  --location MODE      Location of a new job: path (/eSCL/ScanJobs/1), relative (ScanJobs/1),\n"
       "                       absolute (http://host/eSCL/ScanJobs/1), none, bogus-host (a loopback\n"
       "                       host where nothing listens), truncated-ipv6 (http://[FD00:port/...)\n"
       "  --reject N           refuse ScanJobs with status N\n"
       "  --busy-create N      answer the first N ScanJobs posts 503\n"
       "  --color-modes LIST   colour modes offered, comma-separated (BlackAndWhite1,Grayscale8,RGB24);\n"
       "                       a job in another mode gets empty pages\n"
       "  --not-found-first N  each job's first N NextDocument answer 404 while the status says Processing\n"
       "  --page-delay MS      each page takes MS milliseconds to scan\n"
       "  --false-404-window MS  NextDocument within MS after a page answers 404 (feeder reported empty)\n"
       "  --page-format F      page bodies: jpeg, pdf, html, empty\n"
       "  --page-file PATH     every page body is this file's bytes\n"
       "  --hang-at-page N     NextDocument for page N never answers\n"
       "  --page-body-mib N    every page body is the page and filler up to N MiB, streamed; -1: no end\n"
       "  --page-content-type T  Content-Type of pages (image/jpeg; empty for none)\n") +
           kPageFaultUsage +
       "  --replay DIR         serve a real device's recorded ScannerCapabilities and ScannerStatus\n"
       "                       (DIR/escl-capabilities.xml, DIR/escl-status.xml; tests/testdata/devices/...)\n",
       startESCL},
      {"wsd",
       std::string("  --port N             HTTP port of device and scan service (80; 443 with --tls)\n"
       "  --tls                https with a self-signed certificate made at start\n"
       "  --device-path P      metadata endpoint (/WSD/DEVICE); --scan-path P scan service (/WSD/Scan)\n"
       "  --discovery B        answer WS-Discovery on UDP 3702 (true); --multicast B also on 239.255.255.250\n"
       "  --discovery-silent   take WS-Discovery probes but never answer them\n"
       "  --answer-nothing     accept connections and probes but answer nothing (a hung device)\n"
       "  --advertise-host H   host named in XAddrs and metadata (localhost, BRN3C2AF4112233, ...)\n"
       "  --extra-xaddrs TEXT  more addresses put in XAddrs before the device's own\n"
       "  --printer-service    metadata also hosts a printer service\n"
       "  --scanner-service B  metadata hosts the scan service (true); it answers at its path either way\n"
       "  --elements-fault     GetScannerElements answers a server fault\n"
       "  --resolutions LIST   resolution widths offered, blank-separated (\"300 600\")\n"
       "  --model TEXT --name TEXT --state TEXT (Idle)\n"
       "  --adf B --duplex B   feeder and duplex in the scanner elements\n"
       "  --pages N            sheets in the feeder per job (3)\n"
       "  --refuse-full-ticket refuse tickets with MustHonor/ScanRegion, accept the reduced one\n"
       "  --create-fault K     refuse every CreateScanJob: busy, jam, invalid (ClientErrorInvalidArgs)\n"
       "                       or notoken (a JobId without a JobToken)\n"
       "  --final-source S     InputSource in DocumentFinalParameters (e.g. Platen)\n"
       "  --final-images N     ImagesToTransfer in DocumentFinalParameters\n"
       "  --end MODE           RetrieveImage after the last page: fault (ClientErrorNoImagesAvailable),\n"
       "                       short, silence, drop, error\n"
       "  --faults-200         send faults with status 200\n"
       "  --hang-at-page N     RetrieveImage for page N never answers\n"
       "  --hang-cancel        CancelJob never answers\n") +
           kPageFaultUsage +
       "  --image MODE         multipart, octet, bare, embedded\n"
       "  --color-entries LIST colour entries offered (\"BlackAndWhite1 Grayscale8 RGB24\"); others refused\n"
       "  --warm-up-faults N   refuse the first N CreateScanJob while calibrating\n"
       "  --require-job-information  refuse tickets without JobInformation\n"
       "  --require-endpoint-to      WS-Transfer Get must name the device's urn:uuid in wsa:To\n"
       "  --replay DIR         serve a real device's recorded GetScannerElements answer\n"
       "                       (DIR/wsd-scanner-elements.xml; tests/testdata/devices/...)\n",
       startWSD},
      {"brother", kBrotherUsage, StartBrotherFromArgs},
  };
  return k;
}

// The caller picks the stream: stdout when help was asked for, stderr after a mistake on the
// command line.
void usage(FILE* out) {
  fmt::print(out,
             "Usage: pelorix-devsim --device KIND --address IPv4 [options]\n\n"
             "Runs one simulated network scanner on the address until Ctrl+C. Use loopback addresses\n"
             "(127.0.0.2, 127.0.1.7, ...) or addresses inside a network namespace of your own.\n"
             "Example: pelorix-devsim --device escl --address 127.0.0.2\n"
             "         curl http://127.0.0.2/eSCL/ScannerCapabilities\n"
             "         pelorix-devsim --device wsd --address 127.0.0.3 --pages 5 --end silence\n"
             "         pelorix-devsim --device brother --address 127.0.0.4 --pages 3 --paper-sensor 1\n\n");
  // Reads the table, so a new kind appears in the help without a change here.
  for (const auto& k : kinds()) fmt::print(out, "--device {}\n{}\n", k.name, k.usage);
}

// A sig_atomic_t is written whole even from a signal handler, and volatile makes the loop in main
// load it afresh on each pass.
volatile std::sig_atomic_t gStop = 0;
// Does no more than set the flag, because few library calls are allowed inside a handler; stopping
// the device is left to main.
void onSignal(int) { gStop = 1; }

}  // namespace

// Exit status is 0 after help or a normal stop, 1 when the device cannot start and 2 for a mistake
// on the command line.
int main(int argc, char** argv) {
  std::vector<std::string> rest(argv + 1, argv + argc);
  // Searches the raw arguments before Parse, so help is shown even if the rest of the line would
  // not parse. A "-h" counts wherever it stands, also in the place of another option's value.
  for (const auto& a : rest)
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
  auto args = Args::Parse(rest);
  if (!args.ok()) {
    fmt::print(stderr, "{}\n\n", args.error().Message());
    usage(stderr);
    return 2;
  }
  // The empty defaults stand for "not given", so an option left out and one given as empty text
  // end in the same message below.
  std::string kind = args->Str("device", "");
  std::string address = args->Str("address", "");
  // Stays null when no name matches, which covers both a missing --device and a misspelt one. The
  // loop does not stop at a match, so names must be unique: of two equal ones the later row would
  // win.
  const DeviceKind* k = nullptr;
  for (const auto& d : kinds())
    if (kind == d.name) k = &d;
  if (!k || address.empty()) {
    fmt::print(stderr, "need --device and --address\n\n");
    usage(stderr);
    return 2;
  }
  auto dev = k->start(address, *args);
  if (!dev.ok()) {
    fmt::print(stderr, "cannot start: {}\n", dev.error().Message());
    return 1;
  }
  // Parse is given no list of valid options; their names appear only where main and the chosen
  // starter read them. The check therefore has to come after start, when those reads are done.
  // Moved up, it could not tell a wsd option from a misspelt one.
  if (auto unknown = args->Unknown(); !unknown.empty()) {
    fmt::print(stderr, "unknown option --{}\n", unknown.front());
    return 2;
  }
  // Until these two lines a signal has its default action and ends the process without Stop. They
  // come before the line printed below, so a parent process that waits for that line finds the
  // handlers in place.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  fmt::print("{}\n", (*dev)->Describe());
  // When stdout is a pipe or a file it is buffered in blocks, and without the flush the
  // description would stay in the buffer while the process waits.
  std::fflush(stdout);
  while (!gStop) ::pause();
  (*dev)->Stop();
  // Reached only once a signal has set gStop and Stop has returned; dev itself is destroyed on the
  // way out.
  return 0;
}
