#include "server/api_error.h"

#include "server/refusal.h"
#include "server/respond.h"

namespace pelorix::server {

ErrorAnswer AnswerFor(const core::Error& e, Answers answers) {
  const bool file = answers == Answers::File;
  struct Row {
    core::ErrorKind kind;
    ErrorAnswer answer;
  };
  const Row rows[] = {
      {core::ErrorKind::Invalid, {400, file}},
      {refusal::BadTarget, {400, true}},
      // The client keys its PIN prompt and admin login on these two bodies, whatever the route.
      {refusal::Unauthenticated, {401, false, "pinRequired", true}},
      {refusal::Forbidden, {403, false, "adminRequired", true}},
      {refusal::WrongSecret, {403, file, "isAdmin", false}},
      {core::ErrorKind::NotFound, {404, file}},
      {core::ErrorKind::Gone, {404, file}},
      {refusal::NoSuchTarget, {404, true}},
      {refusal::TooMany, {429, file}},
      {refusal::CrossSite, {403, file}},
      {refusal::Misdirected, {421, file}},
      {refusal::Busy, {503, file}},
      {refusal::Refused, {403, file}},
      {refusal::Unsupported, {405, true}},
  };
  for (const Row& r : rows)
    if (r.kind == e.Kind()) return r.answer;
  return {500, file};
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
