/*
 * Turns libcurl result codes into Russian sentences that name the device. TransportError looks the
 * code up and wraps the cause in the sentence found; DeviceAddressOf shortens a URL to the host
 * and port that such a sentence can show.
 */
#include "protocol/transport_error.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <optional>

namespace pelorix::protocol {

namespace {

// An empty result means the code has no sentence here, and TransportError then returns the cause
// unchanged.
std::optional<std::string> russianText(CURLcode rc, std::string_view a) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return fmt::format("устройство {} не принимает соединение (отказано в подключении или нет связи)", a);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("устройство {} не ответило вовремя (истекло время ожидания)", a);
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("не удалось найти устройство {}: имя не удаётся преобразовать в адрес", a);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return fmt::format("не удалось установить защищённое соединение (TLS) с устройством {}", a);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return fmt::format("соединение с устройством {} разорвано", a);
    // Here nothing arrived at all, whereas CURLE_PARTIAL_FILE below means that a reply began and
    // ended short.
    case CURLE_GOT_NOTHING:
      return fmt::format("устройство {} закрыло соединение, не ответив", a);
    case CURLE_PARTIAL_FILE:
      return fmt::format("ответ устройства {} оборвался на середине", a);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string DeviceAddressOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out = url;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = fmt::format("{}:{}", host, port);
  // Reached on success and failure alike; curl_free ignores a pointer that is still null.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

core::Error TransportError(int curlCode, std::string_view address, const core::Error& cause) {
  std::optional<std::string> text = russianText(static_cast<CURLcode>(curlCode), address);
  if (!text) return cause;
  return core::Error::Wrap(std::move(*text), cause);
}

}  // namespace pelorix::protocol
