// The one place where an error becomes an HTTP answer. Handlers and guards return errors; the
// router hands them here. The kind of the outermost error decides (a handler that means a
// refusal from below differently says so with core::WithKind); the refusals of the server
// itself are its own kinds (refusal.h):
//
//   kind              status  JSON API                                   file routes
//   Invalid           400     {"error"}                                  plain
//   BadTarget         400     plain ("missing doc id")                   plain
//   Unauthenticated   401     {"error", "pinRequired": true}             the same JSON
//   Forbidden         403     {"adminRequired": true, "error"}           the same JSON
//   WrongSecret       403     {"error", "isAdmin": false}                plain
//   NotFound, Gone    404     {"error"}                                  plain
//   NoSuchTarget      404     plain ("not found")                        plain
//   Unsupported       405     plain ("method not allowed")               plain
//   CrossSite         403     {"error"}                                  plain
//   Misdirected       421     {"error"}                                  plain
//   Busy              503     {"error"}                                  plain
//   Refused           403     {"error"}                                  plain
//   TooMany           429     {"error"}                                  plain
//   any other         500     {"error"}                                  plain
//                             (Storage: a change the disk did not take)
//
// An error on an answer already under way cannot change its status: the connection is cut
// instead, so a client never takes a broken answer for a whole one.
#pragma once

#include "core/error.h"
#include "server/http.h"
#include "server/refusal.h"
#include "server/router.h"

namespace pelorix::server {

struct ErrorAnswer {
  int status = 500;
  bool plain = false;
  const char* flag = nullptr;  // the extra key of the JSON form, when it has one
  bool flagValue = false;
};

ErrorAnswer AnswerFor(const core::Error& e, Answers answers);
void WriteError(ResponseWriter& w, const core::Error& e, Answers answers);

}  // namespace pelorix::server
