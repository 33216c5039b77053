// Documents: delete, rename, page edit/move/delete, page images, PDF and ZIP downloads.
#include "core/json.h"
#include "core/text.h"
#include "server/refusal.h"
#include "server/respond.h"
#include "server/server.h"
#include "storage/atomic_file.h"
#include "storage/records.h"
#include "storage/store.h"

#include <ostream>
#include <sstream>
#include <streambuf>

namespace pelorix::server {

namespace {

// Streams an export into the answer as it is produced. Output is kept back in blocks; the
// writer's own buffer holds the first part, so an export that fails early can still be
// answered with a plain error.
class AnswerBuf : public std::streambuf {
 public:
  explicit AnswerBuf(ResponseWriter& w) : w_(w) { setp(buf_, buf_ + sizeof buf_); }
  ~AnswerBuf() override { sync(); }
  bool failed() const { return failed_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!flushBuf()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return flushBuf() ? 0 : -1; }

 private:
  bool flushBuf() {
    std::ptrdiff_t n = pptr() - pbase();
    if (n > 0 && !failed_ && !w_.Write(std::string_view(pbase(), static_cast<size_t>(n)))) failed_ = true;
    setp(buf_, buf_ + sizeof buf_);
    return !failed_;
  }
  ResponseWriter& w_;
  char buf_[64 * 1024];
  bool failed_ = false;
};

// RFC 5987 value: the UTF-8 bytes percent-encoded as a URL path segment.
std::string encodePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::vector<std::string> docSegments(const std::string& path) {
  std::string_view rest(path);
  constexpr std::string_view prefix = "/api/docs/";
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return core::Split(rest, '/');
}

// {"title"}, {"rotationDeg", "filter"}, {"delta"}: a body that does not decode leaves zeros.
// The parsed value is moved out, never copied: copies of JSON values recurse.
core::Json bodyObject(const std::string& body) {
  auto j = core::ParseJson(body);
  if (!j || !j->is_object()) return core::Json::object();
  return std::move(j).value();
}

// The repository's refusal answered as the route has it, unless the repository said more: a
// disk that did not take the change (500), a page deleted meanwhile (404), a value refused
// as such (400) keep their own kind.
core::Error refusedAs(const core::Error& e, core::ErrorKind routeKind) {
  switch (e.Kind()) {
    case core::ErrorKind::Storage:
    case core::ErrorKind::Gone:
    case core::ErrorKind::Invalid: return e;
    default: return core::WithKind(e, routeKind);
  }
}

}  // namespace

std::string ContentDispositionFor(std::string_view fileName) {
  return "attachment; filename*=UTF-8''" + encodePathSegment(fileName);
}

// Whatever under /api/docs/ names no document operation.
core::Status Server::docsPathElse(ResponseWriter&, HttpRequest& r) {
  auto seg = docSegments(r.path);
  if (seg.empty() || seg[0].empty()) return core::Error("missing doc id", refusal::BadTarget);
  return core::Error("not found", refusal::NoSuchTarget);
}

// The repository's refusals of these changes are answered as "not found".
core::Status Server::deleteDocument(ResponseWriter& w, HttpRequest& r) {
  if (auto st = store_->DeleteDocument(r.Param("id")); !st) return refusedAs(st.error(), core::ErrorKind::NotFound);
  BroadcastState();
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
  return core::OK();
}

core::Status Server::renameDocument(ResponseWriter& w, HttpRequest& r) {
  std::string title;
  core::Json body = bodyObject(r.body);  // the reader keeps a pointer to it
  core::JsonReader rd(body, "server.renameRequest");
  rd.Str("title", title);
  if (!rd.ok()) title.clear();
  if (auto st = store_->RenameDocument(r.Param("id"), title); !st)
    return refusedAs(st.error(), core::ErrorKind::NotFound);
  BroadcastState();
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
  return core::OK();
}

core::Status Server::deletePage(ResponseWriter& w, HttpRequest& r) {
  if (auto st = store_->DeletePage(r.Param("id"), r.Param("pageId")); !st)
    return refusedAs(st.error(), core::ErrorKind::NotFound);
  BroadcastState();
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
  return core::OK();
}

// Edits and moves that the repository refuses (an unknown page included) are bad requests.
core::Status Server::editPage(ResponseWriter& w, HttpRequest& r) {
  int rotation = 0;
  std::string filter;
  bool straighten = false;
  core::Json body = bodyObject(r.body);
  core::JsonReader rd(body, "server.editRequest");
  rd.Int("rotationDeg", rotation).Str("filter", filter).Bool("straighten", straighten);
  if (!rd.ok()) {
    rotation = 0;
    filter.clear();
    straighten = false;
  }
  auto meta = store_->EditPage(r.Param("id"), r.Param("pageId"), rotation, filter, straighten);
  if (!meta) return refusedAs(meta.error(), core::ErrorKind::Invalid);
  BroadcastState();
  WriteJSON(w, 200, storage::ToJson(*meta));
  return core::OK();
}

core::Status Server::movePage(ResponseWriter& w, HttpRequest& r) {
  int delta = 0;
  core::Json body = bodyObject(r.body);
  core::JsonReader rd(body, "server.moveRequest");
  rd.Int("delta", delta);
  if (!rd.ok()) delta = 0;
  if (auto st = store_->MovePage(r.Param("id"), r.Param("pageId"), delta); !st)
    return refusedAs(st.error(), core::ErrorKind::Invalid);
  BroadcastState();
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
  return core::OK();
}

core::Status Server::downloadPDF(ResponseWriter& w, HttpRequest& r) { return writeExport(w, r, true); }
core::Status Server::downloadZIP(ResponseWriter& w, HttpRequest& r) { return writeExport(w, r, false); }
core::Status Server::pageImage(ResponseWriter& w, HttpRequest& r) { return writePageImage(w, r, false); }
core::Status Server::pageThumbnail(ResponseWriter& w, HttpRequest& r) { return writePageImage(w, r, true); }

core::Status Server::writeExport(ResponseWriter& w, HttpRequest& r, bool pdf) {
  const std::string& docID = r.Param("id");
  std::string mode;
  if (pdf) {
    mode = r.Query("mode").value_or("");
    if (mode.empty()) mode = "a4";
  }
  auto doc = store_->GetDocument(docID);
  if (!doc) return core::Error("not found", refusal::NoSuchTarget);
  w.SetHeader("Content-Type", pdf ? "application/pdf" : "application/zip");
  w.SetHeader("Content-Disposition", ContentDispositionFor(storage::SafeFileName(doc->Title) + (pdf ? ".pdf" : ".zip")));

  core::Result<std::string> res = std::string();
  bool sendFailed = false;
  {
    AnswerBuf buf(w);
    std::ostream out(&buf);
    // The text layer only when asked for: the plain export stays as it always was.
    const bool withText = pdf && r.Query("text").value_or("") == "1";
    res = withText ? store_->WriteDocumentSearchablePDF(docID, mode, out)
          : pdf    ? store_->WriteDocumentPDF(docID, mode, out)
                   : store_->WriteDocumentZIP(docID, out);
    out.flush();
    sendFailed = buf.failed();
  }
  if (res.ok()) return core::OK();
  // The client is gone: nobody reads an answer, so end the connection.
  if (sendFailed) {
    w.Abort();
    return core::OK();
  }
  // While nothing has left this becomes a plain error; otherwise the connection is cut instead
  // of completing a broken file. Whatever the writer says, it is the hub's failure.
  return core::WithKind(res.error(), core::ErrorKind::Generic);
}

// {"query", "documents": [identifiers, newest change first]}.
core::Status Server::searchDocuments(ResponseWriter& w, HttpRequest& r) {
  const std::string q = r.Query("q").value_or("");
  if (q.size() > 500) return core::Error("слишком длинный запрос поиска (не более 500 байт)", core::ErrorKind::Invalid);
  core::Json ids = core::Json::array();
  for (const std::string& id : store_->SearchDocuments(q)) ids.push_back(id);
  WriteJSON(w, 200, SortedObject({{"documents", std::move(ids)}, {"query", q}}));
  return core::OK();
}

core::Status Server::writePageImage(ResponseWriter& w, HttpRequest& r, bool thumb) {
  auto path = store_->GetPageFilePath(r.Param("id"), r.Param("pageId"), thumb);
  if (!path) return core::WithKind(path.error(), core::ErrorKind::NotFound);
  core::Result<std::string> read = storage::ReadWholeFile(*path);
  if (!read)
    return core::Error(fmt::format("open {}: не удалось прочитать файл", thumb ? "thumbnail" : "page"),
                       core::ErrorKind::NotFound);
  const std::string& data = *read;
  w.SetHeader("Content-Type", "image/jpeg");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  w.Write(data);
  return core::OK();
}

}  // namespace pelorix::server
