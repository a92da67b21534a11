// The chain file: {"version":2,"chain":[<block>,...]}, with
// ,"checkpoint":{...} before the closing brace when the ledger has one,
// written without whitespace.
//
// A change that only adds blocks at the end (a mined block, a received chain
// that extends ours) or changes the checkpoint is written in place: the bytes
// from the chain list's closing bracket on are replaced by the new blocks and
// the new closing bytes (see core/tail_file.h), so the cost does not grow with
// the chain and the file on disk is a complete chain file after every change.
// Any other change (a chain that replaces ours from some block on, a file
// whose end this node did not write) writes the whole file through
// "<file>.tmp" and a rename.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/file.h"
#include "core/status.h"
#include "ledger/block.h"
#include "ledger/checkpoint.h"

namespace varnak {

constexpr int64_t chainFileVersion = 2;

// What a chain file holds, as read.
struct ChainFileContents {
  int64_t version = 0;
  ChainList chain;
  std::optional<Checkpoint> checkpoint;
  // Offset just past the chain list's closing bracket.
  size_t chainEnd = 0;
};

// progress, when given, is told the offset reached after each block, so a
// caller reading from a mapped file can give back what lies behind it.
Status DecodeChainFile(std::string_view text, ChainFileContents* file,
                       const std::function<void(size_t offset)>& progress = nullptr);
// Reads a list of block JSON forms (null reads as no blocks) at the cursor.
Status DecodeChainList(JsonCursor& list, ChainList* chain,
                       const std::function<void(size_t offset)>& progress = nullptr);

class ChainFile {
 public:
  // An empty path: nothing is ever read or written.
  explicit ChainFile(std::string path);

  const std::string& Path() const { return path_; }
  // The journal of the append in flight, beside the file.
  std::string JournalPath() const { return path_ + ".append"; }

  // Start-up, before the file is read: an append that a crash cut short is
  // undone, so the file holds the chain of the last completed change.
  Status Recover(bool* undone);

  // The file as it was loaded: appends can go in place when its bytes after
  // the chain list are exactly the ones this node writes.
  void Loaded(std::string_view text, const ChainFileContents& contents);

  // Makes the file hold this chain and checkpoint: in place when the chain
  // extends the one on disk, whole otherwise. *failedAt tells a failed write
  // (kTemp: the file on disk is unchanged) from a failed replace.
  Status Save(const ChainList& chain, const std::optional<Checkpoint>& checkpoint, WriteStep* failedAt);

  // Blocks the file on disk holds; 0 when unknown.
  size_t BlocksOnDisk() const { return blocks_; }

 private:
  Status WriteWhole(const ChainList& chain, const std::optional<Checkpoint>& checkpoint, WriteStep* failedAt);

  std::string path_;
  // What is known of the file on disk; blocks_ 0 means unknown, and the next
  // save writes it whole.
  size_t blocks_ = 0;
  Hash32 tipHash_{};
  uint64_t length_ = 0;
  std::string closing_;
};

}  // namespace varnak
