#include "server/api_error.h"

#include "server/respond.h"

namespace pelorix::server {

ErrorAnswer AnswerFor(const core::Error& e, Answers answers) {
  const bool file = answers == Answers::File;
  switch (e.Kind()) {
    case core::ErrorKind::Invalid: return {400, file};
    case core::ErrorKind::BadTarget: return {400, true};
    // The client keys its PIN prompt and admin login on these two bodies, whatever the route.
    case core::ErrorKind::Unauthenticated: return {401, false, "pinRequired", true};
    case core::ErrorKind::Forbidden: return {403, false, "adminRequired", true};
    case core::ErrorKind::WrongSecret: return {403, file, "isAdmin", false};
    case core::ErrorKind::NotFound:
    case core::ErrorKind::Gone: return {404, file};
    case core::ErrorKind::NoSuchTarget: return {404, true};
    case core::ErrorKind::TooMany: return {429, file};
    case core::ErrorKind::CrossSite: return {403, file};
    case core::ErrorKind::Misdirected: return {421, file};
    case core::ErrorKind::Refused: return {403, file};
    case core::ErrorKind::Unsupported: return {405, true};
    default: return {500, file};
  }
}

void WriteError(ResponseWriter& w, const core::Error& e, Answers answers) {
  // What the handler had prepared for a success goes; once bytes have left, only a cut is honest.
  if (!w.Discard()) return w.Abort();
  ErrorAnswer a = AnswerFor(e, answers);
  if (a.plain) return PlainError(w, a.status, e.Message());
  if (a.flag) return WriteJSON(w, a.status, SortedObject({{"error", e.Message()}, {a.flag, a.flagValue}}));
  WriteJSON(w, a.status, ErrorObject(e.Message()));
}

}  // namespace pelorix::server
