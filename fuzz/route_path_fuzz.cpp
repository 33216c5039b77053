// Feeds arbitrary request targets to the hub's router with its real route table and handlers
// that only record what they got. A redirect must lead to a clean path in one step (an
// encoded dot segment once redirected to itself for ever); a path either redirects, reaches a
// route with its parameters, or is refused.
#include "server/http.h"
#include "server/router.h"
#include "server/server.h"

#include <cstdlib>
#include <string>

using namespace pelorix;
using namespace pelorix::server;

namespace {

class RecordingWriter : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    if (name == "Location") location = std::string(value);
  }
  void DelHeader(std::string_view) override {}
  std::string GetHeader(std::string_view name) const override { return name == "Location" ? location : ""; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view) override {
    if (status == 0) status = 200;
    return true;
  }
  bool WriteShared(std::shared_ptr<const SharedBody>) override { return Write({}); }
  bool Flush() override { return true; }
  bool Committed() const override { return false; }
  bool Discard() override {
    status = 0;
    return true;
  }
  void Abort() override {}
  std::shared_ptr<EventStream> StartEventStream(size_t) override { return nullptr; }
  int status = 0;
  std::string location;
};

const Router& router() {
  static Router r = [] {
    Router rt([](const HttpRequest&, const Guard&) { return core::OK(); });
    for (const auto& row : Server::Routes())
      rt.Add({row.method, row.pattern, row.guard, row.answers, [](ResponseWriter& w, HttpRequest& req) {
                for (const auto& [k, v] : req.params)
                  if (v.find('/') != std::string::npos && k != "file" && k != "rest" && k != "id") std::abort();
                w.WriteHeader(200);
                return core::OK();
              }});
    return rt;
  }();
  return r;
}

HttpRequest requestFor(std::string_view method, std::string_view target) {
  HttpRequest r;
  r.method = std::string(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  r.path = PercentDecode(r.rawPath, false);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const char* methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};
  std::string_view method = methods[size ? data[0] % 6 : 0];
  std::string target = "/" + std::string(in.substr(size ? 1 : 0));
  if (target.find_first_of(std::string_view("\0\r\n ", 4)) != std::string::npos) return 0;  // not a target
  RecordingWriter w;
  HttpRequest r = requestFor(method, target);
  router().Serve(w, r);
  if (w.status == 301) {
    if (w.location.empty() || w.location.front() != '/') std::abort();
    RecordingWriter w2;
    HttpRequest again = requestFor(method, w.location);
    router().Serve(w2, again);
    if (w2.status == 301) std::abort();  // a redirect loop
  }
  return 0;
}
