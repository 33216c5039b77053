// The route table: every HTTP route of the hub is one row here, and nowhere else. The router
// applies the row's guard before the handler runs; docs/server.md lists the same rows (a test
// compares the two), and another test walks this table with no PIN, a wrong one and the right
// one. A new route is a new row.
#include "server/server.h"

namespace pelorix::server {

namespace {

constexpr Guard kOpen{Need::Nothing};
constexpr Guard kAccess{Need::AccessPin};
constexpr Guard kAdmin{Need::AdminPin};
// Rows that change something: another site's page may not reach them by any method.
constexpr Guard kAccessChange{Need::AccessPin, {}, true};
constexpr Guard kAdminChange{Need::AdminPin, {}, true};
constexpr Guard kAdminToCreate{Need::AdminPin, "Добавлять сканеры может только администратор", true};
constexpr Guard kAdminToChange{Need::AdminPin, "Изменять профили может только администратор", true};
constexpr Guard kAdminToDelete{Need::AdminPin, "Удалять сканеры может только администратор", true};
constexpr Guard kScanClient{Need::ScanClient};

constexpr auto kJson = Answers::Json;
constexpr auto kFile = Answers::File;

}  // namespace

const std::vector<Server::RouteRow>& Server::Routes() {
  static const std::vector<RouteRow> rows = {
      // method  pattern                                   guard           answers handler
      {"*", "/{file...}", kOpen, kFile, &Server::handleStatic},
      {"*", "/api/auth/status", kOpen, kJson, &Server::handleAuthStatus},
      {"POST", "/api/auth/admin", kAccess, kJson, &Server::handleAdminLogin},
      {"*", "/api/state", kAccess, kJson, &Server::handleState},
      {"*", "/api/events", kAccess, kFile, &Server::handleSSE},

      {"GET", "/api/profiles", kAccess, kJson, &Server::listProfiles},
      {"POST", "/api/profiles", kAdminToCreate, kJson, &Server::createProfile},
      {"POST", "/api/profiles/{id}/probe", kAccessChange, kJson, &Server::probeProfile},
      {"PUT", "/api/profiles/{id}", kAdminToChange, kJson, &Server::updateProfile},
      {"POST", "/api/profiles/{id}", kAdminToChange, kJson, &Server::updateProfile},
      {"DELETE", "/api/profiles/{id}", kAdminToDelete, kJson, &Server::deleteProfile},
      {"*", "/api/profiles/{id}", kAccess, kJson, &Server::methodNotAllowed},
      {"*", "/api/profiles/{rest...}", kAccess, kJson, &Server::profilePathElse},

      {"POST", "/api/scanners/discover", kAdminChange, kJson, &Server::handleDiscover},
      {"POST", "/api/scanners/probe", kAdminChange, kJson, &Server::handleProbeScanner},
      {"DELETE", "/api/scanners/{id...}", kAdminChange, kJson, &Server::deleteScanner},
      {"*", "/api/scanners/{id...}", kAdmin, kJson, &Server::scannerPathElse},

      {"POST", "/api/queue/enqueue", kAccessChange, kJson, &Server::handleEnqueue},
      {"*", "/api/queue/cancel", kAccessChange, kJson, &Server::handleCancelJob},
      {"*", "/api/queue/retry", kAccessChange, kJson, &Server::handleRetryJob},
      {"*", "/api/queue/pause", kAdminChange, kJson, &Server::handlePauseQueue},
      {"*", "/api/queue/clear", kAccessChange, kJson, &Server::handleClearQueue},

      {"DELETE", "/api/docs/{id}", kAccessChange, kJson, &Server::deleteDocument},
      {"*", "/api/docs/{id}", kAccess, kJson, &Server::noSuchTarget},
      {"*", "/api/docs/{id}/pdf", kAccess, kFile, &Server::downloadPDF},
      {"*", "/api/docs/{id}/zip", kAccess, kFile, &Server::downloadZIP},
      {"*", "/api/docs/{id}/rename", kAccessChange, kJson, &Server::renameDocument},
      {"DELETE", "/api/docs/{id}/pages/{pageId}", kAccessChange, kJson, &Server::deletePage},
      {"*", "/api/docs/{id}/pages/{pageId}", kAccess, kJson, &Server::noSuchTarget},
      {"*", "/api/docs/{id}/pages/{pageId}/edit", kAccessChange, kJson, &Server::editPage},
      {"*", "/api/docs/{id}/pages/{pageId}/move", kAccessChange, kJson, &Server::movePage},
      {"*", "/api/docs/{id}/pages/{pageId}/full", kAccess, kFile, &Server::pageImage},
      {"*", "/api/docs/{id}/pages/{pageId}/thumb", kAccess, kFile, &Server::pageThumbnail},
      {"*", "/api/docs/{rest...}", kAccess, kJson, &Server::docsPathElse},
      {"GET", "/api/search", kAccess, kJson, &Server::searchDocuments},

      {"POST", "/api/settings", kAdminChange, kJson, &Server::handleSettings},
      {"GET", "/api/settings/documents", kAdmin, kJson, &Server::getDocumentSettings},
      {"POST", "/api/settings/documents", kAdminChange, kJson, &Server::handleDocumentSettings},
      {"*", "/api/logs/clear", kAdminChange, kJson, &Server::handleClearLogs},

      // Scanning programs (eSCL) through the shared queue; answered by the scan-client service.
      {"*", "/eSCL/{rest...}", kScanClient, kFile, &Server::handleScanClient},
      {"GET", "/api/settings/escl", kAdmin, kJson, &Server::getScanClientSettings},
      {"POST", "/api/settings/escl", kAdminChange, kJson, &Server::setScanClientSettings},
  };
  return rows;
}

void Server::registerRoutes(Router& r) {
  for (const auto& row : Routes()) {
    auto fn = row.handler;
    r.Add({row.method, row.pattern, row.guard, row.answers,
           [this, fn](ResponseWriter& w, HttpRequest& req) { return (this->*fn)(w, req); }});
  }
}

}  // namespace pelorix::server
