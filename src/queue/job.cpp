/*
 * Converts queue records to and from JSON through the field tables declared beside them.
 */
#include "queue/job.h"

namespace pelorix::queue {

core::Json ToJson(const Job& j) { return core::RecordToJson(j); }
core::Json ToJson(const EnqueueRequest& r) { return core::RecordToJson(r); }
core::Status FromJson(const core::Json& j, EnqueueRequest& out) { return core::RecordFromJson(j, out); }

}  // namespace pelorix::queue
