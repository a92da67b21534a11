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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file.h"
#include "core/open_file.h"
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
  // Offset of the chain list's first byte after its opening bracket, and
  // just past its closing bracket.
  size_t chainBegin = 0;
  size_t chainEnd = 0;
  // Set by a reader that compared them: the bytes from chainBegin to just
  // before the closing bracket are exactly the blocks' encodings joined by
  // commas, so they can be served as they are.
  bool blocksCanonical = false;
  // Offset just past each block's last byte, in chain order.
  std::vector<uint64_t> blockEnds;
};

// The bytes of the blocks in the chain file as it is now, for a reader that
// streams them without the ledger lock: the file stays open for the reader,
// so a later rewrite (a new file renamed over the name) does not touch it, and
// appends only write from `end` on, so the range never changes.
struct ChainFileView {
  std::shared_ptr<const OpenFile> file;
  uint64_t begin = 0;  // the first block's first byte
  uint64_t end = 0;    // the list's closing bracket, just past the last block
  // The file these bytes belong to, as the node knows it: it changes whenever
  // the file is replaced or an append to it fails.
  uint64_t generation = 0;
  // The bytes are known to be exactly the canonical encoding of the blocks
  // (the node wrote them, or compared them once). Unproven bytes may hold
  // white space or another spelling written by someone else.
  bool canonical = false;
};

// The capacity to give, at start or after the chain is replaced, a list
// that then grows by one entry per block: a quarter more, so that appending
// does not move a million entries while a request waits.
inline size_t CapacityWithRoom(size_t entries) { return entries + entries / 4 + 1024; }

// Told each block as it is read, with the offsets of its first byte and just
// past its last: a caller reading from a mapped file can give back what lies
// behind, and compare the block's bytes with its encoding.
using BlockReadProgress = std::function<void(const Block& block, size_t begin, size_t end)>;

Status DecodeChainFile(std::string_view text, ChainFileContents* file, const BlockReadProgress& progress = nullptr);
// Reads a list of block JSON forms (null reads as no blocks) at the cursor.
// Blocks that will be kept by the thousand (a sync's ranges) may be made in
// an arena the calling thread owns.
Status DecodeChainList(JsonCursor& list, ChainList* chain, const BlockReadProgress& progress = nullptr,
                       BulkArena* arena = nullptr);

// Told each block as DecodeChainFileInParts reads it: `part` says which of
// the parts, each read on a thread of its own, in order within its part, and
// `proof` what the reading proved of the block's bytes.
using BlockPartProgress = std::function<void(size_t part, const Block& block, const Block::ReadProof& proof,
                                             size_t begin, size_t end)>;

// The contents DecodeChainFile gives, read on up to `parts` threads when the
// file has the layout this node writes (`{"version":N,"chain":[` and blocks
// one comma apart): the list is cut where blocks begin, each part is read
// from its first block, and a cut counts only when the part before it, read
// from the real start of the list, ends exactly there. Returns false when the
// file has another layout, holds fewer blocks than parts, or any part does
// not read: *file is then unspecified, and the caller reads the file whole
// with DecodeChainFile, which gives a failure its exact message. *usedParts
// (when given) says how many parts were read.
bool DecodeChainFileInParts(std::string_view text, size_t parts, ChainFileContents* file,
                            const BlockPartProgress& progress, size_t* usedParts = nullptr);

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
  // (kTemp: the file on disk holds the chain it held, or that chain and some of
  // the new blocks when a long append failed after its first steps; either way
  // a whole chain file) from a failed replace.
  Status Save(const ChainList& chain, const std::optional<Checkpoint>& checkpoint, WriteStep* failedAt);

  // Blocks the file on disk holds; 0 when unknown.
  size_t BlocksOnDisk() const { return blocks_; }

  // The block bytes of the file, when the file holds exactly this chain (the
  // node's chain in memory) and its bytes are canonical or not yet compared.
  std::optional<ChainFileView> View(const ChainList& chain) const;
  // What a comparison of the view of this generation with the encoding of its
  // blocks found; a stale generation is ignored.
  void Compared(uint64_t generation, bool canonical);
  // The bytes of the blocks [from, from + *count) of the file, when the file
  // holds exactly this chain and its bytes are known to be canonical: as many
  // blocks from `from` as fit in maxBytes, at least one (from < chain size).
  std::optional<ChainFileView> RangeView(const ChainList& chain, size_t from, uint64_t maxBytes,
                                         size_t* count) const;

 private:
  Status WriteWhole(const ChainList& chain, const std::optional<Checkpoint>& checkpoint, WriteStep* failedAt);
  // Appends the blocks after the file's own, as many as fit in about
  // kAppendStep bytes (at least one), ended with the closing the file had
  // unless they are the last (then `checkpoint`'s).
  Status appendStep(const ChainList& chain, const std::optional<Checkpoint>& checkpoint, WriteStep* failedAt);
  static constexpr size_t kAppendStep = size_t{4} << 20;
  // Forgets the open file: no view is given until the next whole write.
  void DropReader();

  enum class Canonical { kUnknown, kYes, kNo };

  std::string path_;
  // What is known of the file on disk; blocks_ 0 means unknown, and the next
  // save writes it whole.
  size_t blocks_ = 0;
  Hash32 tipHash_{};
  uint64_t length_ = 0;
  std::string closing_;
  // The file on disk, open for readers, with the first block's offset; its
  // bytes from there to the closing bytes are its blocks.
  std::shared_ptr<const OpenFile> reader_;
  BlockPtr tip_;
  uint64_t listBegin_ = 0;
  uint64_t generation_ = 0;
  Canonical canonical_ = Canonical::kUnknown;
  // Offset just past each block of the file on disk (as blocks_); empty when
  // unknown.
  std::vector<uint64_t> blockEnds_;
};

}  // namespace varnak
