// libcurl loaded on first use. The hub calls curl only to reach devices and, in a window, to
// find a hub already running; a hub that serves from its inbox alone, or waits for its first
// scan, would otherwise carry curl's TLS, LDAP, SSH and Kerberos libraries in its memory from
// the start. The functions below stand in for the ones of <curl/curl.h> that the hub uses and
// forward to the library; when it cannot be loaded each reports curl's own failure value.
// curl's type-checking macros would rename the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "core/library_symbol_posix.h"

#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Api {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
};

using pelorix::core::BindSymbol;

const Api* load() {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  static Api a;
  bool ok = BindSymbol(lib, "curl_global_init", a.global_init) && BindSymbol(lib, "curl_easy_init", a.easy_init) &&
            BindSymbol(lib, "curl_easy_setopt", a.easy_setopt) && BindSymbol(lib, "curl_easy_perform", a.easy_perform) &&
            BindSymbol(lib, "curl_easy_getinfo", a.easy_getinfo) && BindSymbol(lib, "curl_easy_cleanup", a.easy_cleanup) &&
            BindSymbol(lib, "curl_easy_strerror", a.easy_strerror) && BindSymbol(lib, "curl_free", a.free) &&
            BindSymbol(lib, "curl_slist_append", a.slist_append) && BindSymbol(lib, "curl_slist_free_all", a.slist_free_all) &&
            BindSymbol(lib, "curl_multi_init", a.multi_init) && BindSymbol(lib, "curl_multi_add_handle", a.multi_add_handle) &&
            BindSymbol(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
            BindSymbol(lib, "curl_multi_perform", a.multi_perform) && BindSymbol(lib, "curl_multi_poll", a.multi_poll) &&
            BindSymbol(lib, "curl_multi_wakeup", a.multi_wakeup) && BindSymbol(lib, "curl_multi_info_read", a.multi_info_read) &&
            BindSymbol(lib, "curl_multi_cleanup", a.multi_cleanup) && BindSymbol(lib, "curl_multi_strerror", a.multi_strerror) &&
            BindSymbol(lib, "curl_url", a.url) && BindSymbol(lib, "curl_url_cleanup", a.url_cleanup) &&
            BindSymbol(lib, "curl_url_get", a.url_get) && BindSymbol(lib, "curl_url_set", a.url_set);
  if (!ok) return nullptr;
  // curl's own set-up runs once, before any handle is made, whichever call comes first; since
  // 7.84 it is safe while other threads run (CURL_VERSION_THREADSAFE).
  a.global_init(CURL_GLOBAL_DEFAULT);
  return &a;
}

const Api* api() {
  static const Api* a = load();
  return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long) { return api() ? CURLE_OK : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return api() ? api()->easy_init() : nullptr; }

// The option's number tells the type of its one argument, as curl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!api()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) rc = api()->easy_setopt(h, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT) rc = api()->easy_setopt(h, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T) rc = api()->easy_setopt(h, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB) rc = api()->easy_setopt(h, option, va_arg(ap, curl_off_t));
  else rc = api()->easy_setopt(h, option, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) { return api() ? api()->easy_perform(h) : CURLE_FAILED_INIT; }

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!api()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api()->easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_cleanup(CURL* h) {
  if (api() && h) api()->easy_cleanup(h);
}

const char* curl_easy_strerror(CURLcode rc) {
  return api() ? api()->easy_strerror(rc) : "libcurl.so.4 could not be loaded";
}

void curl_free(void* p) {
  if (api()) api()->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) { return api() ? api()->slist_append(list, s) : nullptr; }

void curl_slist_free_all(curl_slist* list) {
  if (api()) api()->slist_free_all(list);
}

CURLM* curl_multi_init() { return api() ? api()->multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return api() ? api()->multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return api() ? api()->multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return api() ? api()->multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned n, int timeoutMs, int* numfds) {
  return api() ? api()->multi_poll(m, extra, n, timeoutMs, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) { return api() ? api()->multi_wakeup(m) : CURLM_INTERNAL_ERROR; }

CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return api() ? api()->multi_info_read(m, left) : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) { return api() ? api()->multi_cleanup(m) : CURLM_INTERNAL_ERROR; }

const char* curl_multi_strerror(CURLMcode rc) {
  return api() ? api()->multi_strerror(rc) : "libcurl.so.4 could not be loaded";
}

CURLU* curl_url() { return api() ? api()->url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
  if (api() && u) api()->url_cleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned flags) {
  return api() && u ? api()->url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned flags) {
  return api() && u ? api()->url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
