/*
 * Turns command-line arguments into a running simulated Brother device. StartBrotherFromArgs fills
 * a BrotherDeviceOptions from the arguments and returns the first error it meets. Only once the
 * options have been read and range-checked does it build a RunningBrother and start it, so a
 * rejected argument leaves no device behind. The caller receives the device as a RunningDevice and
 * controls it through that interface alone.
 */
#include "devsim/brother_running.h"

#include "devsim/brother_device.h"

#include <fmt/format.h>

#include <map>

namespace pelorix::devsim {

namespace {

// Adapts BrotherDevice to the RunningDevice interface and keeps its own copy of the options, which
// Describe() prints.
class RunningBrother : public RunningDevice {
 public:
  // Members are initialised in the order they are declared, so dev_ is built from o before opts_
  // moves out of it. Declaring opts_ first would hand dev_ a moved-from value.
  explicit RunningBrother(BrotherDeviceOptions o) : dev_(o), opts_(std::move(o)) {}
  bool Start() { return dev_.Start(); }
  void Stop() override { dev_.Stop(); }
  std::string Describe() const override {
    return fmt::format("Brother device {}:{} ({} pages a job, paper sensor {})", opts_.Address, dev_.Port(),
                       opts_.Pages, opts_.ScanSource);
  }

 private:
  BrotherDevice dev_;
  BrotherDeviceOptions opts_;
};

// Maps the text given for --key to an enum value through names. An absent or empty value yields
// dflt; text outside the map is an error that quotes both, so "--end stop" gives "--end: unknown
// value stop".
template <typename E>
core::Result<E> pick(Args& a, const std::string& key, const std::map<std::string, E>& names, E dflt) {
  std::string v = a.Str(key, "");
  if (v.empty()) return dflt;
  auto it = names.find(v);
  if (it == names.end()) return core::Error(fmt::format("--{}: unknown value {}", key, v));
  return it->second;
}

}  // namespace

// The defaults in this text are typed in by hand, while the parser below takes most of its own
// from BrotherDeviceOptions. Changing a default there, or an option name or value below, needs a
// matching change here.
const char* const kBrotherUsage =
    "  --port N             TCP port (54921)\n"
    "  --greeting TEXT      first line sent (+OK 200; -NG 401 refuses the session)\n"
    "  --lease FORM         answer to the lease query: line, length (length-prefixed), silent\n"
    "  --paper-sensor N     paper sensor in the lease answer: 1 sheet in the feeder, 2 flatbed (default),\n"
    "                       3 sheet in the feeder, two-sided\n"
    "  --doc-in-adf N       first byte answered to the feeder document query (no answer)\n"
    "  --pages N            pages sent per job (1); --width N --height N their size (64 x 48)\n"
    "  --layout L           image records: header12, header11, varwrap7, varwrap6\n"
    "  --chunk N            image bytes per record (300)\n"
    "  --wait-next-page     after each page send nothing until the next-page request (ESC \"X\")\n"
    "  --end MODE           after the last page: eoj (0x80), nopaper (0xC2), timeout (0xC4),\n"
    "                       cancelled (0x83), silence, close\n"
    "  --notices            stray notices and bytes between records\n"
    "  --stall-mid-page     stop half way through the first page (try cancelling: ESC \"R\")\n"
    "  --drop-mid-page N    close the connection half way through page N\n"
    "  --garbage-page N     page N's image records carry random bytes that are no image\n"
    "  --record-delay-ms N  pause before each record (0)\n"
    "  --grant-dpi N        the lease grants N dpi whatever was asked (the engine's own step)\n"
    "  --page-end-0x82      end pages with 0x82 and a nine-byte trailer instead of 0x81\n"
    "  --page-body-mib N    page 1 grows to N MiB (APP15 filler after its start, still a JPEG), made as\n"
    "                       it is sent; -1: its image records never end\n";

core::Result<std::unique_ptr<RunningDevice>> StartBrotherFromArgs(const std::string& address, Args& a) {
  BrotherDeviceOptions o;
  o.Address = address;
  auto port = a.Int("port", 54921);
  if (!port.ok()) return port.error();
  o.Port = *port;
  o.Greeting = a.Str("greeting", o.Greeting);
  auto lease = pick<BrotherLeaseForm>(a, "lease",
                                      {{"line", BrotherLeaseForm::Line},
                                       {"length", BrotherLeaseForm::LengthPrefixed},
                                       {"silent", BrotherLeaseForm::Silent}},
                                      o.LeaseForm);
  if (!lease.ok()) return lease.error();
  o.LeaseForm = *lease;
  auto layout = pick<BrotherRecordLayout>(a, "layout",
                                          {{"header12", BrotherRecordLayout::Header12},
                                           {"header11", BrotherRecordLayout::Header11},
                                           {"varwrap7", BrotherRecordLayout::VarWrap7},
                                           {"varwrap6", BrotherRecordLayout::VarWrap6}},
                                          o.Layout);
  if (!layout.ok()) return layout.error();
  o.Layout = *layout;
  auto ending = pick<BrotherEnding>(a, "end",
                                    {{"eoj", BrotherEnding::EndOfJob},
                                     {"nopaper", BrotherEnding::NoPaper},
                                     {"timeout", BrotherEnding::Timeout},
                                     {"cancelled", BrotherEnding::Cancelled},
                                     {"silence", BrotherEnding::Silence},
                                     {"close", BrotherEnding::Close}},
                                    o.Ending);
  if (!ending.ok()) return ending.error();
  o.Ending = *ending;
  // The braced list must deduce a single pair type, so every field in it has to have the same
  // type; one of another type needs its own read, as further down. The field's present value is
  // passed as the default and is overwritten only after parsing succeeds.
  for (auto [key, field] : {std::pair{"paper-sensor", &o.ScanSource}, std::pair{"doc-in-adf", &o.DocInADFReply},
                            std::pair{"pages", &o.Pages}, std::pair{"width", &o.PageWidth},
                            std::pair{"height", &o.PageHeight}, std::pair{"grant-dpi", &o.GrantDPI},
                            std::pair{"drop-mid-page", &o.DropMidPage}, std::pair{"garbage-page", &o.GarbagePage}}) {
    auto v = a.Int(key, *field);
    if (!v.ok()) return v.error();
    *field = *v;
  }
  auto body = a.Int("page-body-mib", 0);
  if (!body.ok()) return body.error();
  o.PageBodyMiB = *body;
  // Held in a local until the range check has run: a negative number cast to size_t would become a
  // huge record size.
  auto chunk = a.Int("chunk", static_cast<int>(o.ChunkSize));
  if (!chunk.ok()) return chunk.error();
  auto delay = a.Int("record-delay-ms", 0);
  if (!delay.ok()) return delay.error();
  for (auto [key, field] : {std::pair{"wait-next-page", &o.WaitForNextPageRequest},
                            std::pair{"notices", &o.SendNotices}, std::pair{"stall-mid-page", &o.StallMidPage},
                            std::pair{"page-end-0x82", &o.PageEnd0x82}}) {
    auto v = a.Bool(key, *field);
    if (!v.ok()) return v.error();
    *field = *v;
  }
  // Zero is refused for the chunk size, width and height, but --pages 0 passes.
  if (*chunk <= 0 || o.Pages < 0 || o.PageWidth <= 0 || o.PageHeight <= 0)
    return core::Error("--chunk, --pages, --width and --height must be positive");
  o.ChunkSize = static_cast<size_t>(*chunk);
  o.RecordDelay = std::chrono::milliseconds(*delay);
  // The options are copied rather than moved because the error text below still reads o.Port.
  auto dev = std::make_unique<RunningBrother>(o);
  if (!dev->Start()) return core::Error(fmt::format("cannot listen on {}:{}", address, o.Port));
  // Ownership passes to the caller as the base type; RunningDevice has a virtual destructor, so
  // deleting through it destroys the whole RunningBrother.
  return std::unique_ptr<RunningDevice>(std::move(dev));
}

}  // namespace pelorix::devsim
