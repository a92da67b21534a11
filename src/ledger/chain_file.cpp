#include "ledger/chain_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "core/log.h"
#include "core/parallel.h"
#include "core/tail_file.h"

namespace varnak {
namespace {

// The bytes after the chain list's last block: its closing bracket, the
// checkpoint when there is one, and the closing brace.
std::string Closing(const std::optional<Checkpoint>& checkpoint) {
  std::string out = "]";
  if (checkpoint) {
    JsonWriter w;
    checkpoint->WriteJSON(w);
    out += ",\"checkpoint\":";
    out += w.Take();
  }
  out += "}";
  return out;
}

// Whether the open descriptor is the file now under the path.
bool SameFile(int fd, const std::string& path) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

// The block list, read straight into blocks: an entry that is not a block
// object is refused at its first byte.
Status DecodeChainList(JsonCursor& list, ChainList* chain, const BlockReadProgress& progress, BulkArena* arena) {
  bool wasNull = false;
  if (Status st = list.ReadNullIf(&wasNull); !st) return st;
  if (wasNull) {
    chain->clear();
    return Status::Ok();
  }
  if (list.Peek() != '[') {
    return Status::Error(std::string("json: cannot unmarshal ") + list.PeekTypeName() +
                         " into field chain of type []*Block");
  }
  ChainList out;
  Status read = list.ReadArray([&]() -> Status {
    // A null entry is not a block.
    if (list.Peek() == 'n') return Status::Error("json: null block in chain");
    // The record, its control block and its list slot.
    if (!list.Charge(sizeof(Block) + 48)) return list.Failure();
    auto b = arena ? std::allocate_shared<Block>(BulkAllocator<Block>(arena)) : std::make_shared<Block>();
    const size_t begin = list.Position();  // past the white space Peek skipped
    if (Status st = b->ReadJSON(list, nullptr, arena); !st) return st;
    if (progress) progress(*b, begin, list.Position());
    out.push_back(std::move(b));
    return Status::Ok();
  });
  if (!read) return read;
  *chain = std::move(out);
  return Status::Ok();
}

Status DecodeChainFile(std::string_view text, ChainFileContents* file, const BlockReadProgress& progress) {
  return DecodeJson(text, false, [file, &progress](JsonCursor& c) {
    return FieldReader("blockchainFile")
        .Int("version", &file->version)
        .Stream("chain",
                [file, &progress](JsonCursor& list) {
                  const size_t begin = list.Peek() == '[' ? list.Position() + 1 : 0;
                  file->blockEnds.clear();
                  Status st = DecodeChainList(list, &file->chain, [&](const Block& b, size_t from, size_t to) {
                    file->blockEnds.push_back(to);
                    if (progress) progress(b, from, to);
                  });
                  if (st) {
                    file->chainBegin = begin;
                    file->chainEnd = list.Position();
                  }
                  return st;
                })
        .Stream("checkpoint",
                [file](JsonCursor& cp) -> Status {
                  bool wasNull = false;
                  if (Status st = cp.ReadNullIf(&wasNull); !st || wasNull) return st;
                  Checkpoint read;
                  if (Status st = read.ReadJSON(cp); !st) return st;
                  file->checkpoint = read;
                  return Status::Ok();
                })
        .Read(c);
  });
}

namespace {

// In the layout this node writes, every block but the first begins right
// after these bytes. Inside a string a quote is always escaped, so in a valid
// text they can only stand where an object that begins with "timestamp"
// follows another object: a block, or an object nested as deep elsewhere,
// which the check of the cut (the part before it ends exactly there) tells
// apart.
constexpr std::string_view kBetweenBlocks = "},{\"timestamp\":";

// The offset of the first block's first byte when the text begins as this
// node writes it, `{"version":<digits>,"chain":[`; 0 when it does not.
size_t CanonicalListBegin(std::string_view text) {
  constexpr std::string_view kHead = "{\"version\":";
  constexpr std::string_view kChain = ",\"chain\":[";
  if (!text.starts_with(kHead)) return 0;
  size_t i = kHead.size();
  const size_t digits = i;
  while (i < text.size() && i - digits < 10 && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits || text.substr(i, kChain.size()) != kChain) return 0;
  return i + kChain.size();
}

// The bytes of the shortest block the writer gives ({"timestamp":0,... with
// a null list and every number one digit: 160), less a margin.
constexpr size_t kFewestBlockBytes = 128;

// Reads the blocks from `from` (a block's first byte), one comma apart, until
// the comma just before `stop` (the next part's first block) or, when stop is
// npos, the list's closing bracket (*listEnd is then just past it). The lists
// are given room for the blocks of the bytes up to `reserveTo`.
Status ReadBlockRun(std::string_view text, size_t from, size_t stop, size_t reserveTo, size_t part, ChainList* out,
                    std::vector<uint64_t>* ends, const BlockPartProgress& progress, size_t* listEnd) {
  JsonCursor c(text);
  c.Rewind(from);
  // Room for as many blocks as the bytes up to `reserveTo` can hold: a block
  // takes at least kFewestBlockBytes, so the lists never grow and copy
  // themselves; the room past the blocks read is never touched, so it costs
  // address space, not memory.
  const size_t room = (reserveTo - from) / kFewestBlockBytes + 1;
  out->reserve(out->size() + room);
  ends->reserve(ends->size() + room);
  Block::ReadProof proof;
  // The blocks and records of a chain stay as long as the chain: made in
  // regions of their own, they cost a page fault per region, not per page.
  BulkArena arena;
  for (;;) {
    if (c.Peek() != '{') return Status::Error("chain part: no block object");
    auto b = std::allocate_shared<Block>(BulkAllocator<Block>(&arena));
    const size_t begin = c.Position();
    if (Status st = b->ReadJSON(c, &proof, &arena); !st) return st;
    const size_t end = c.Position();
    ends->push_back(end);
    if (progress) progress(part, *b, proof, begin, end);
    out->push_back(std::move(b));
    if (end >= text.size()) return Status::Error("chain part: the text ends");
    if (text[end] == ',') {
      if (stop != std::string_view::npos && end + 1 >= stop) {
        return end + 1 == stop ? Status::Ok() : Status::Error("chain part: a cut inside a block");
      }
      c.Rewind(end + 1);
      continue;
    }
    if (text[end] == ']' && stop == std::string_view::npos) {
      *listEnd = end + 1;
      return Status::Ok();
    }
    return Status::Error("chain part: no comma or bracket after a block");
  }
}

}  // namespace

bool DecodeChainFileInParts(std::string_view text, size_t parts, ChainFileContents* file,
                            const BlockPartProgress& progress, size_t* usedParts) {
  if (usedParts) *usedParts = 0;
  const size_t listBegin = CanonicalListBegin(text);
  if (listBegin == 0 || parts < 2 || listBegin >= text.size() || text[listBegin] != '{') return false;

  // Each part's first block: the first cut at or after an even share of the
  // text, so that the parts hold about as many bytes.
  std::vector<size_t> starts{listBegin};
  const size_t span = text.size() - listBegin;
  for (size_t i = 1; i < parts; ++i) {
    const size_t from = std::max(listBegin + span / parts * i, starts.back() + 1);
    const size_t cut = text.find(kBetweenBlocks, from);
    if (cut == std::string_view::npos) break;
    starts.push_back(cut + 2);
  }
  if (starts.size() < 2) return false;

  const size_t n = starts.size();
  std::vector<ChainList> chains(n);
  std::vector<std::vector<uint64_t>> ends(n);
  std::vector<Status> results(n, Status::Ok());
  size_t listEnd = 0;
  ParallelSlices(n, 1, [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      const size_t stop = i + 1 < n ? starts[i + 1] : std::string_view::npos;
      // The first part's lists have room for every part's blocks: the others
      // are appended to them.
      const size_t reserveTo = i == 0 || stop == std::string_view::npos ? text.size() : stop;
      results[i] = ReadBlockRun(text, starts[i], stop, reserveTo, i, &chains[i], &ends[i], progress, &listEnd);
    }
  });
  for (const Status& st : results) {
    if (!st) return false;
  }

  // The rest of the file (version, checkpoint, and that nothing else follows)
  // read as the whole reader reads it, with the list left out. A later key
  // that also names the chain would be read there, and moves the list's end.
  const size_t nullAt = listBegin - 1;
  std::string rest;
  rest.reserve(nullAt + 4 + (text.size() - listEnd));
  rest.append(text.substr(0, nullAt)).append("null").append(text.substr(listEnd));
  ChainFileContents outside;
  if (!DecodeChainFile(rest, &outside) || !outside.chain.empty() || outside.chainEnd != nullAt + 4) return false;

  size_t total = 0;
  for (const auto& c : chains) total += c.size();
  // The first part's lists take the others (they have room for them).
  file->chain = std::move(chains[0]);
  file->chain.reserve(total);
  file->blockEnds = std::move(ends[0]);
  file->blockEnds.reserve(total);
  for (size_t i = 1; i < n; ++i) {
    file->chain.insert(file->chain.end(), std::make_move_iterator(chains[i].begin()),
                       std::make_move_iterator(chains[i].end()));
    file->blockEnds.insert(file->blockEnds.end(), ends[i].begin(), ends[i].end());
    ChainList().swap(chains[i]);
  }
  file->version = outside.version;
  file->checkpoint = std::move(outside.checkpoint);
  file->chainBegin = listBegin;
  file->chainEnd = listEnd;
  if (usedParts) *usedParts = n;
  return true;
}

ChainFile::ChainFile(std::string path) : path_(std::move(path)) {}

Status ChainFile::Recover(bool* undone) {
  *undone = false;
  if (path_.empty()) return Status::Ok();
  return RecoverFileTail(path_, JournalPath(), undone);
}

void ChainFile::Loaded(std::string_view text, const ChainFileContents& contents) {
  blocks_ = 0;
  DropReader();
  if (contents.chain.empty() || contents.chainEnd == 0 || contents.chainEnd > text.size()) return;
  std::string closing = Closing(contents.checkpoint);
  if (text.substr(contents.chainEnd - 1) != closing) return;
  blocks_ = contents.chain.size();
  tipHash_ = contents.chain.back()->Hash();
  length_ = text.size();
  closing_ = std::move(closing);

  // Readers get the file's block bytes once they are known to be canonical:
  // proven while loading, or else by the first answer that encodes the chain
  // (see Compared).
  if (contents.chainBegin == 0 || contents.chainBegin >= contents.chainEnd) return;
  std::shared_ptr<OpenFile> file;
  uint64_t size = 0;
  if (!OpenFile::Open(path_, &file).ok() || !file->Size(&size).ok() || size != text.size()) return;
  reader_ = std::move(file);
  tip_ = contents.chain.back();
  listBegin_ = contents.chainBegin;
  canonical_ = contents.blocksCanonical ? Canonical::kYes : Canonical::kUnknown;
  if (contents.blockEnds.size() == blocks_) {
    blockEnds_.clear();
    blockEnds_.reserve(CapacityWithRoom(blocks_));
    blockEnds_.assign(contents.blockEnds.begin(), contents.blockEnds.end());
  }
}

void ChainFile::DropReader() {
  reader_.reset();
  tip_.reset();
  canonical_ = Canonical::kUnknown;
  ++generation_;
}

std::optional<ChainFileView> ChainFile::View(const ChainList& chain) const {
  if (!reader_ || blocks_ == 0 || chain.size() != blocks_ || chain.back() != tip_) return std::nullopt;
  if (canonical_ == Canonical::kNo) return std::nullopt;
  ChainFileView view;
  view.file = reader_;
  view.begin = listBegin_;
  view.end = length_ - closing_.size();
  view.generation = generation_;
  view.canonical = canonical_ == Canonical::kYes;
  return view;
}

std::optional<ChainFileView> ChainFile::RangeView(const ChainList& chain, size_t from, uint64_t maxBytes,
                                                  size_t* count) const {
  *count = 0;
  std::optional<ChainFileView> view = View(chain);
  if (!view || !view->canonical || blockEnds_.size() != blocks_ || from >= blocks_) return std::nullopt;
  const uint64_t begin = from == 0 ? listBegin_ : blockEnds_[from - 1] + 1;  // past the comma
  // The last block that ends within the bound (at least the first one).
  const auto last = std::upper_bound(blockEnds_.begin() + static_cast<std::ptrdiff_t>(from), blockEnds_.end(),
                                     begin + maxBytes);
  size_t end = static_cast<size_t>(last - blockEnds_.begin());
  if (end == from) end = from + 1;
  *count = end - from;
  view->begin = begin;
  view->end = blockEnds_[end - 1];
  return view;
}

void ChainFile::Compared(uint64_t generation, bool canonical) {
  if (generation != generation_ || canonical_ != Canonical::kUnknown) return;
  canonical_ = canonical ? Canonical::kYes : Canonical::kNo;
}

Status ChainFile::Save(const ChainList& chain, const std::optional<Checkpoint>& checkpoint, WriteStep* failedAt) {
  *failedAt = WriteStep::kNone;
  if (path_.empty()) return Status::Ok();
  const bool extends = blocks_ > 0 && chain.size() >= blocks_ && chain[blocks_ - 1]->Hash() == tipHash_;
  if (!extends) return WriteWhole(chain, checkpoint, failedAt);
  // The new blocks go in steps of about kAppendStep bytes, each an append of
  // its own that ends the file with the closing it had, and the last with the
  // new one: after any step the file is a whole chain file, and a sync that
  // brings a million blocks holds one step's text, not all of it.
  do {
    if (Status st = appendStep(chain, checkpoint, failedAt); !st) return st;
  } while (blocks_ < chain.size());
  return Status::Ok();
}

Status ChainFile::appendStep(const ChainList& chain, const std::optional<Checkpoint>& checkpoint,
                             WriteStep* failedAt) {
  std::string tail;
  // A sync's long append fills whole steps: their text grows once.
  if (chain.size() - blocks_ > 1) tail.reserve(kAppendStep + kAppendStep / 8);
  // Each new block's length with the comma before it.
  std::vector<size_t> ends;
  size_t to = blocks_;
  ScratchJsonWriter block;
  while (to < chain.size() && tail.size() < kAppendStep) {
    const size_t before = tail.size();
    block->Clear();
    chain[to++]->WriteJSON(*block);
    tail += ',';
    tail += block->str();
    ends.push_back(tail.size() - before);
  }
  std::string closing = to == chain.size() ? Closing(checkpoint) : closing_;
  tail += closing;
  const uint64_t offset = length_ - closing_.size();
  Status st = ReplaceFileTail(path_, JournalPath(), offset, closing_, tail);
  if (!st) {
    // Whatever part of the append reached the file is taken back now, so the
    // file stays the chain before it; the next save writes the file whole.
    bool undone = false;
    if (Status back = RecoverFileTail(path_, JournalPath(), &undone); !back.ok()) {
      // The journal stays: the next start takes the append back before
      // loading. The caller logs the append's own failure.
      Logf("UYARI: yarım kalan ekleme geri alınamadı, bir sonraki açılışta alınacak: {}", back.message());
    }
    blocks_ = 0;
    blockEnds_.clear();
    DropReader();
    *failedAt = WriteStep::kTemp;
    return st;
  }
  if (blockEnds_.size() == blocks_) {
    uint64_t at = offset;
    for (size_t len : ends) blockEnds_.push_back(at += len);
  } else {
    blockEnds_.clear();
  }
  blocks_ = to;
  tipHash_ = chain[to - 1]->Hash();
  length_ = offset + tail.size();
  closing_ = std::move(closing);
  // The bytes before the old closing are as they were: readers' ranges stay
  // valid, and the file still holds the chain, unless someone else put
  // another file under the name (the append then went there).
  if (reader_) {
    if (SameFile(reader_->Fd(), path_)) {
      tip_ = chain[to - 1];
    } else {
      DropReader();
    }
  }
  return Status::Ok();
}

Status ChainFile::WriteWhole(const ChainList& chain, const std::optional<Checkpoint>& checkpoint,
                             WriteStep* failedAt) {
  blocks_ = 0;
  blockEnds_.clear();
  DropReader();
  // The journal describes the file about to be replaced: it must not apply
  // to the new one.
  if (Status st = DiscardTailJournal(JournalPath()); !st) {
    *failedAt = WriteStep::kTemp;
    return st;
  }
  JsonWriter w;
  w.BeginObject().Key("version").Int(chainFileVersion).Key("chain");
  w.BeginArray();
  std::vector<uint64_t> ends;
  ends.reserve(CapacityWithRoom(chain.size()));
  for (const auto& b : chain) {
    b->WriteJSON(w);
    ends.push_back(w.Size());
  }
  w.EndArray();
  if (checkpoint) {
    w.Key("checkpoint");
    checkpoint->WriteJSON(w);
  }
  w.EndObject();
  std::string text = w.Take();

  // The file is replaced through "<file>.tmp": a crash leaves the old or the
  // new file, never a half-written one under the final name. A ".tmp" left by
  // a failed rename is truncated by the next save.
  AtomicWriteOptions options;
  options.mode = 0600;
  options.tempPath = path_ + ".tmp";
  Status st = WriteFileAtomic(path_, text, options, failedAt);
  if (!st) return st;
  if (!chain.empty()) {
    std::string closing = Closing(checkpoint);
    blocks_ = chain.size();
    tipHash_ = chain.back()->Hash();
    length_ = text.size();
    closing_ = std::move(closing);
    // This node wrote every byte: the block list is canonical.
    const size_t list = text.find("\"chain\":[");
    std::shared_ptr<OpenFile> file;
    if (list != std::string::npos && OpenFile::Open(path_, &file).ok()) {
      reader_ = std::move(file);
      tip_ = chain.back();
      listBegin_ = list + 9;
      canonical_ = Canonical::kYes;
      blockEnds_ = std::move(ends);
    }
  }
  return Status::Ok();
}

}  // namespace varnak
