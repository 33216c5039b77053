/*
 * Replaces several files of one folder as a unit by listing the renames in a journal. CommitFiles
 * checks the names, writes the journal, moves each temporary file and removes the journal once all
 * moves succeeded. RecoverFolder replays a journal it finds and only then sweeps temporary files;
 * the other order would delete the very contents the journal still needs.
 */
#include "storage/file_commit.h"

#include "core/path.h"
#include "core/text.h"
#include "storage/atomic_file.h"
#include "storage/records.h"

#include <filesystem>
#include <system_error>

namespace pelorix::storage {

namespace fs = std::filesystem;

namespace {

std::string join(const std::string& dir, const std::string& name) { return core::JoinPath(dir, name); }

// One "temp\tfinal" line per rename; anything else in the journal is not ours and is ignored.
std::vector<FileSwap> parseJournal(std::string_view text) {
  std::vector<FileSwap> out;
  for (const auto& line : core::Split(text, '\n')) {
    size_t tab = line.find('\t');
    // Also skips the empty piece after the last newline.
    if (tab == std::string::npos) continue;
    FileSwap s{line.substr(0, tab), line.substr(tab + 1)};
    // The names come from disk, so they pass the same checks as in CommitFiles before any file is
    // moved.
    if (IsTempFileName(s.tempName) && IsPlainFileName(s.finalName)) out.push_back(std::move(s));
  }
  return out;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(core::PathFromUtf8(path), ec);
}

}  // namespace

bool IsTempFileName(std::string_view name) {
  // The last marker counts, so a base name may contain ".tmp-" itself. In ".a.tmp-0000beef" it is
  // found at 2 and the tail is "0000beef". Uppercase digits are refused, as tempNameFor writes
  // lowercase.
  size_t at = name.rfind(".tmp-");
  if (name.size() < 2 || name.front() != '.' || at == std::string_view::npos || at < 1) return false;
  std::string_view tail = name.substr(at + 5);
  if (tail.size() != 8) return false;
  for (char c : tail)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return IsPlainFileName(name);
}

core::Status CommitFiles(const std::string& dir, const std::vector<FileSwap>& swaps) {
  auto dropTemps = [&] {
    for (const auto& s : swaps) RemoveFileQuietly(join(dir, s.tempName));
  };
  std::string journal;
  for (const auto& s : swaps) {
    // Names are checked before the journal is written, so a refusal leaves the final files
    // untouched.
    if (!IsTempFileName(s.tempName) || !IsPlainFileName(s.finalName)) {
      dropTemps();
      return core::Errorf("недопустимое имя файла: {}", s.finalName);
    }
    journal += s.tempName + "\t" + s.finalName + "\n";
  }
  const std::string journalPath = join(dir, kCommitJournal);
  // The journal is the commit point: written whole and flushed, or not at all.
  if (core::Status st = WriteFileAtomic(journalPath, journal, true); !st) {
    dropTemps();
    return core::Error::Wrap(st.error().Message(), st.error(), core::ErrorKind::Storage);
  }
  std::optional<core::Error> failed;
  for (const auto& s : swaps) {
    if (core::Status st = MoveIntoPlace(join(dir, s.tempName), join(dir, s.finalName), false); !st && !failed)
      failed = st.error();
  }
  if (failed) return core::Error::Wrap(failed->Message(), *failed, core::ErrorKind::Storage);
  RemoveFileQuietly(journalPath);
  return core::OK();
}

int RecoverFolder(const std::string& dir) {
  int touched = 0;
  const std::string journalPath = join(dir, kCommitJournal);
  if (exists(journalPath)) {
    if (core::Result<std::string> text = ReadWholeFile(journalPath); text) {
      for (const auto& s : parseJournal(*text)) {
        std::string tmp = join(dir, s.tempName);
        if (!exists(tmp)) continue;  // renamed before the kill
        // Written through, because the journal that could repeat this move is deleted right after
        // the loop.
        if (MoveIntoPlace(tmp, join(dir, s.finalName), true)) ++touched;
      }
    }
    RemoveFileQuietly(journalPath);
  }
  std::error_code ec;
  // Names are gathered first and removed after the walk, so the folder does not change under the
  // iterator.
  std::vector<std::string> stray;
  // The error_code forms end the walk quietly when the folder cannot be read, instead of throwing.
  for (fs::directory_iterator it(core::PathFromUtf8(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::FileNameOf(it->path());
    if (IsTempFileName(name)) stray.push_back(name);
  }
  for (const auto& name : stray) {
    RemoveFileQuietly(join(dir, name));
    ++touched;
  }
  return touched;
}

}  // namespace pelorix::storage
