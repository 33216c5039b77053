// Documents: delete, rename, page edit/move/delete, page images, PDF and ZIP downloads.
#include "core/json.h"
#include "core/text.h"
#include "server/respond.h"
#include "server/server.h"
#include "storage/records.h"
#include "storage/store.h"

#include <fstream>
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

}  // namespace

std::string ContentDispositionFor(std::string_view fileName) {
  return "attachment; filename*=UTF-8''" + encodePathSegment(fileName);
}

void Server::handleDocs(ResponseWriter& w, HttpRequest& r) {
  auto seg = docSegments(r.path);
  if (seg.empty() || seg[0].empty()) return PlainError(w, 400, "missing doc id");
  const std::string& docID = seg[0];
  auto repoError = [&](int status, const core::Status& st) {
    if (!st) {
      if (st.error().Is(core::ErrorKind::Storage)) status = 500;
      else if (st.error().Is(core::ErrorKind::Gone)) status = 404;
      else if (st.error().Is(core::ErrorKind::Invalid)) status = 400;
      WriteJSON(w, status, ErrorObject(st.error().Message()));
      return true;
    }
    return false;
  };

  if (seg.size() == 1 && r.method == "DELETE") {
    if (repoError(404, store_->DeleteDocument(docID))) return;
    BroadcastState();
    WriteJSON(w, 200, SortedObject({{"ok", true}}));
    return;
  }
  if (seg.size() == 2) {
    if (seg[1] == "pdf") return handleExport(w, r, docID, true);
    if (seg[1] == "zip") return handleExport(w, r, docID, false);
    if (seg[1] == "rename") {
      std::string title;
      core::Json body = bodyObject(r.body);  // the reader keeps a pointer to it
      core::JsonReader rd(body, "server.renameRequest");
      rd.Str("title", title);
      if (!rd.ok()) title.clear();
      if (repoError(404, store_->RenameDocument(docID, title))) return;
      BroadcastState();
      WriteJSON(w, 200, SortedObject({{"ok", true}}));
      return;
    }
  }
  if (seg.size() >= 3 && seg[1] == "pages") {
    const std::string& pageID = seg[2];
    if (seg.size() == 3 && r.method == "DELETE") {
      if (repoError(404, store_->DeletePage(docID, pageID))) return;
      BroadcastState();
      WriteJSON(w, 200, SortedObject({{"ok", true}}));
      return;
    }
    if (seg.size() == 4) {
      const std::string& op = seg[3];
      if (op == "edit") {
        int rotation = 0;
        std::string filter;
        core::Json body = bodyObject(r.body);
        core::JsonReader rd(body, "server.editRequest");
        rd.Int("rotationDeg", rotation).Str("filter", filter);
        if (!rd.ok()) {
          rotation = 0;
          filter.clear();
        }
        auto meta = store_->EditPage(docID, pageID, rotation, filter);
        if (!meta) {
          // A page or document gone meanwhile is 404, a disk that refused the edit 500.
          if (repoError(400, meta.error())) return;
        }
        BroadcastState();
        WriteJSON(w, 200, storage::ToJson(*meta));
        return;
      }
      if (op == "move") {
        int delta = 0;
        core::Json body = bodyObject(r.body);
        core::JsonReader rd(body, "server.moveRequest");
        rd.Int("delta", delta);
        if (!rd.ok()) delta = 0;
        if (repoError(400, store_->MovePage(docID, pageID, delta))) return;
        BroadcastState();
        WriteJSON(w, 200, SortedObject({{"ok", true}}));
        return;
      }
      if (op == "full" || op == "thumb") return handlePageImage(w, r, docID, pageID, op == "thumb");
      return PlainError(w, 404, "not found");
    }
  }
  PlainError(w, 404, "not found");
}

void Server::handleExport(ResponseWriter& w, HttpRequest& r, const std::string& docID, bool pdf) {
  std::string mode;
  if (pdf) {
    mode = r.Query("mode").value_or("");
    if (mode.empty()) mode = "a4";
    w.SetHeader("Content-Type", "application/pdf");
  }
  auto doc = store_->GetDocument(docID);
  if (!doc) return PlainError(w, 404, "not found");
  if (!pdf) w.SetHeader("Content-Type", "application/zip");
  w.SetHeader("Content-Disposition", ContentDispositionFor(storage::SafeFileName(doc->Title) + (pdf ? ".pdf" : ".zip")));

  core::Result<std::string> res = std::string();
  bool sendFailed = false;
  {
    AnswerBuf buf(w);
    std::ostream out(&buf);
    res = pdf ? store_->WriteDocumentPDF(docID, mode, out) : store_->WriteDocumentZIP(docID, out);
    out.flush();
    sendFailed = buf.failed();
  }
  if (res.ok()) return;
  if (!sendFailed && w.Discard()) return PlainError(w, 500, res.error().Message());
  // Part of the file is already on its way: end the connection instead of completing a broken file.
  w.Abort();
}

void Server::handlePageImage(ResponseWriter& w, HttpRequest& r, const std::string& docID, const std::string& pageID,
                             bool thumb) {
  auto path = store_->GetPageFilePath(docID, pageID, thumb);
  if (!path) return PlainError(w, 404, path.error().Message());
  std::ifstream f(*path, std::ios::binary);
  std::string data;
  if (f) {
    std::ostringstream ss;
    ss << f.rdbuf();
    data = std::move(ss).str();
  }
  if (!f) return PlainError(w, 404, fmt::format("open {}: не удалось прочитать файл", thumb ? "thumbnail" : "page"));
  w.SetHeader("Content-Type", "image/jpeg");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  w.Write(data);
}

}  // namespace pelorix::server
