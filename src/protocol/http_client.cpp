/*
 * Sends one HTTP request per DoHTTP call through libcurl and gathers the reply, with its status,
 * headers and body or error, in an HTTPResponse. DoHTTP checks the address, sets up an easy handle
 * and drives it on a private multi handle, so that a cancelled context can end the wait early.
 * While it runs, curl passes headers to onHeader and body chunks to onBody, which share a Transfer
 * on DoHTTP's stack. A body that outgrows the client's SpoolAbove moves from memory to a file in
 * the process-wide spool folder, kept under a mutex. Failures come back in resp.Err.
 */
#include "protocol/http_client.h"

#include "core/text.h"
#include "protocol/transport_error.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace pelorix::protocol {

namespace {

// Both NewScannerHTTPClient and DoHTTP call this, so curl is ready whichever runs first.
// Concurrent first callers wait in call_once until the initialization has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_spoolMu;
std::string g_spoolFolder;  // under g_spoolMu

// Returns a copy made under the lock, so a folder change during a transfer cannot disturb the
// string in use.
std::string spoolFolder() {
  std::lock_guard lk(g_spoolMu);
  return g_spoolFolder;
}

// State of one request, reached by both callbacks through curl's user pointer. It must outlive the
// transfer. tooLarge and spoolError record why onBody stopped, since curl itself reports just a
// failed write.
struct Transfer {
  HTTPResponse* resp = nullptr;
  size_t spoolAbove = 0;
  // Counts the body bytes accepted so far, whether they are in memory or in the file, so the size
  // limit holds after Body has been emptied.
  size_t received = 0;
  std::unique_ptr<core::SpoolFile> spool;
  std::optional<core::Error> spoolError;
  bool tooLarge = false;
  bool headersDone = false;  // headers of the current reply are complete
};

// Past the client's bound the body moves to a file and what follows is appended there; with
// no file to be had it stays in memory, as before there were files.
void startSpool(Transfer& t) {
  const std::string folder = spoolFolder();
  if (folder.empty()) return;
  auto f = core::SpoolFile::Create(folder, "incoming.page");
  if (!f) return;
  // If the copy fails, Body is still whole and t.spool stays unset, so reception goes on in memory
  // and the next chunk tries again.
  if (core::Status st = (*f)->Append(t.resp->Body); !st) return;
  t.spool = std::move(*f);
  // Swapping with a temporary frees the buffer, whereas clear() could keep its capacity allocated.
  std::string().swap(t.resp->Body);
}

// Returning anything but len makes curl abort the transfer with a write error.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->received + len > kMaxHTTPReplyBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->received += len;
  // A SpoolAbove of 0 turns spooling off. With a bound of 100, 90 bytes held and a chunk of 20,
  // received becomes 110: startSpool moves the 90 bytes to the file and the 20 are appended below.
  if (!t->spool && t->spoolAbove > 0 && t->received > t->spoolAbove) startSpool(*t);
  if (t->spool) {
    if (core::Status st = t->spool->Append(std::string_view(data, len)); !st) {
      t->spoolError = st.error();
      return 0;
    }
    return len;
  }
  t->resp->Body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (core::HasPrefix(line, "HTTP/")) {
    // A new reply begins (after a redirect or a 100 Continue): only the final one counts.
    t->resp->Headers.clear();
    return len;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here. It still returns len,
  // because a shorter count would abort the transfer.
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name = core::ToLowerASCII(core::TrimSpace(line.substr(0, colon)));
  std::string value(core::TrimSpace(line.substr(colon + 1)));
  t->resp->Headers.emplace(std::move(name), std::move(value));  // first value wins
  return len;
}

}  // namespace

// Names are stored in lower case, so the lookup ignores case. A missing header and an empty one
// both give "".
std::string HTTPResponse::Header(std::string_view name) const {
  auto it = Headers.find(core::ToLowerASCII(name));
  return it == Headers.end() ? std::string() : it->second;
}

// An empty folder keeps bodies in memory, because startSpool then returns at once.
void SetPageSpoolFolder(std::string folder) {
  std::lock_guard lk(g_spoolMu);
  g_spoolFolder = std::move(folder);
}

std::string PageSpoolFolder() { return spoolFolder(); }

HTTPClient NewScannerHTTPClient(std::chrono::milliseconds timeout) {
  globalInit();
  return HTTPClient{timeout};
}

HTTPResponse DoHTTP(const core::Context& ctx, const HTTPClient& client, std::string_view method,
                    const std::string& url, std::string_view contentType,
                    const std::optional<std::string>& body,
                    const std::map<std::string, std::string>& extraHeaders) {
  globalInit();
  HTTPResponse resp;
  if (auto e = ctx.Err()) {
    resp.Err = *e;
    return resp;
  }
  // Refuse what is not an absolute http(s) address before any connection is made.
  {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    char* scheme = nullptr;
    if (rc == CURLUE_OK) curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    bool ok = rc == CURLUE_OK && scheme &&
              (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
    curl_url_cleanup(u);
    if (!ok) {
      resp.Err = core::Errorf("parse {}: invalid URL", core::Quote(url));
      return resp;
    }
  }

  CURL* easy = curl_easy_init();
  if (!easy) {
    resp.Err = core::Error("curl: cannot create a transfer");
    return resp;
  }
  Transfer t;
  t.resp = &resp;
  t.spoolAbove = client.SpoolAbove;
  // The view need not end in a zero byte, which curl's string options require.
  std::string methodText(method);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  // Limits the whole transfer, body included. Curl reads 0 as no limit, hence the minimum of 1 ms.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, client.Timeout.count())));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  // Asks for no compression and leaves the body undecoded.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Keeps curl from waiting for a body that a HEAD reply does not carry.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }
  if (body) {
    // COPYPOSTFIELDS keeps a buffer curl can replay when a redirect keeps the method.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // The size must be set before this call, which copies that many bytes; without it curl would
    // stop at the first zero byte.
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->data());
    // Setting post fields turns the request into a POST, so a GET with a body needs its method
    // named again.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    // The POSTFIELDS path would switch a redirected POST to GET only on 301-303, as browsers do.
  }

  // Header list: our own first, then the caller's, which replace ours of the same name.
  std::map<std::string, std::pair<std::string, std::string>> hdrs;  // lower name -> (name, value)
  auto put = [&](const std::string& n, const std::string& v) { hdrs[core::ToLowerASCII(n)] = {n, v}; };
  put("User-Agent", "PelorixHub/1.0");
  put("Connection", "close");
  // The empty value removes the "Expect: 100-continue" that curl may add to larger uploads.
  put("Expect", "");
  put("Accept", "*/*");
  // Without a given type, a body would go out under curl's form-encoded default, so the empty
  // value in the next branch removes that header.
  if (!contentType.empty()) put("Content-Type", std::string(contentType));
  else if (body) put("Content-Type", "");
  for (const auto& [n, v] : extraHeaders) put(n, v);
  curl_slist* list = nullptr;
  for (const auto& [lower, nv] : hdrs) {
    // "Name:" removes a header curl would add; "Name;" sends it empty.
    std::string line = nv.second.empty() ? nv.first + ":" : nv.first + ": " + nv.second;
    list = curl_slist_append(list, line.c_str());
  }
  // Curl keeps the pointer without copying the list, so it is freed only after the easy handle is
  // gone.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  std::atomic<bool> stopped{false};
  // curl_multi_wakeup may be called from another thread. It ends a running poll, and the flag then
  // makes the loop stop.
  core::Context::Hook hook = ctx.OnDone([&] {
    stopped = true;
    curl_multi_wakeup(multi);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      resp.Err = core::Errorf("curl: {}", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (stopped || ctx.Done()) break;
    // Returns on socket activity, on a wakeup or after one second at the latest, when the context
    // is checked again.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // The hook refers to multi and stopped, so it is dropped before the multi handle is cleaned up.
  hook.Reset();

  // Leaving the loop unfinished with no error set means it was stopped through the context.
  if (!finished && !resp.Err) {
    resp.Err = ctx.Err().value_or(core::CanceledError());
  } else if (finished && result != CURLE_OK) {
    if (t.tooLarge) {
      resp.Err = core::Errorf("{} {}: ответ устройства больше {} МиБ, приём прерван", methodText, core::Quote(url),
                              kMaxHTTPReplyBytes >> 20);
    } else if (t.spoolError) {
      resp.Err = core::Wrapf(*t.spoolError, "{} {}: {}", methodText, core::Quote(url), *t.spoolError);
    } else {
      resp.Err = TransportError(result, DeviceAddressOf(url),
                                core::Errorf("{} {}: {}", methodText, core::Quote(url), curl_easy_strerror(result)));
    }
  }
  // A failure while the body was read keeps the status, the headers and what arrived;
  // one before any reply leaves the status at 0.
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  resp.Status = static_cast<int>(code);
  if (resp.Status == 0) {
    resp.Headers.clear();
    resp.Body.clear();
  }
  // The file is handed over only after an error-free transfer and a successful Seal; otherwise
  // Spooled stays unset.
  if (t.spool && !resp.Err) {
    if (core::Status st = t.spool->Seal(); !st) resp.Err = st.error();
    else resp.Spooled = std::move(t.spool);
  }

  // The easy handle has to leave the multi handle before either is cleaned up.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(list);
  return resp;
}

}  // namespace pelorix::protocol
