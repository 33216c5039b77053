// The scan-client rows of the route table: the guard that lets scanning programs in, and the
// hand-over to the service that speaks their protocol.
#include "server/refusal.h"
#include "server/respond.h"
#include "server/server.h"
#include "storage/store.h"

namespace pelorix::server {

core::Status Server::checkScanClient(const HttpRequest& r) {
  auto settings = store_->Settings();  // shared, no copy: this runs for every eSCL request
  const storage::Config& cfg = *settings;
  // Switched off, the hub serves nothing to such programs: it looks like any other unknown path.
  if (!cfg.ESCLServer || !opt_.scanClients) return core::Error("not found", refusal::NoSuchTarget);
  if (cfg.AccessPIN.empty() || cfg.ESCLWithoutPIN) return core::OK();
  if (hasPin(r, PinKind::Access)) return core::OK();
  return core::Error(
      "Сканирование из программ (eSCL) закрыто PIN-кодом доступа: администратор может разрешить его без PIN-кода",
      refusal::Refused);
}

core::Status Server::handleScanClient(ResponseWriter& w, HttpRequest& r) { return opt_.scanClients->Serve(w, r); }

core::Status Server::getScanClientSettings(ResponseWriter& w, HttpRequest& r) {
  if (!opt_.scanClients) return core::Error("not found", refusal::NoSuchTarget);
  WriteJSON(w, 200, opt_.scanClients->Settings(r));
  return core::OK();
}

core::Status Server::setScanClientSettings(ResponseWriter& w, HttpRequest& r) {
  if (!opt_.scanClients) return core::Error("not found", refusal::NoSuchTarget);
  auto answer = opt_.scanClients->ChangeSettings(r);
  if (!answer) return answer.error();
  BroadcastState();
  WriteJSON(w, 200, *answer);
  return core::OK();
}

}  // namespace pelorix::server
