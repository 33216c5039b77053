// Several files of one folder replaced as one change. The new contents are first written to
// temporary files; a small journal then names every rename still to do, and only after the
// journal is on disk are the files renamed into place. A process killed before the journal
// exists leaves only temporary files (the change did not happen); one killed after it leaves
// the journal, and the next start finishes the renames (the change happened). Either way the
// files never disagree with each other, which matters when one of them is the record that
// describes the others.
#pragma once

#include "core/error.h"

#include <string>
#include <vector>

namespace pelorix::storage {

// One rename inside the folder: both are plain file names.
struct FileSwap {
  std::string tempName;
  std::string finalName;
};

// The journal's file name inside a folder.
inline constexpr char kCommitJournal[] = ".commit";

// True for the names WriteTempFile gives (".<name>.tmp-<8 hex digits>").
bool IsTempFileName(std::string_view name);

// Renames every temporary file over its final name as one change. On an error before the
// journal is written, the temporary files are removed and nothing changed; an error after it
// still leaves the change to be finished at the next RecoverFolder.
core::Status CommitFiles(const std::string& dir, const std::vector<FileSwap>& swaps);

// Finishes a commit that a killed process left behind, then removes every temporary file of
// the folder. Returns the number of files it renamed or removed.
int RecoverFolder(const std::string& dir);

}  // namespace pelorix::storage
