// Construction, the chain file and the queries of the ledger.
#include "ledger/blockchain.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <span>
#include <thread>

#include "core/file.h"
#include "core/parallel.h"
#include "core/log.h"
#include "ledger/forks.h"

namespace varnak {
namespace {

// Moves an unusable chain file aside under a name that says why, so the new
// genesis chain never overwrites it.
Status KeepAside(const std::string& path, const std::string& why) {
  const std::string aside = path + "." + why + "." + std::to_string(NowNanos());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    return Status::Error("zincir dosyası " + path + " kenara alınamadı: " + ec.message());
  }
  Logf("UYARI: kullanılamayan zincir dosyası kenara alındı: {} -> {}", path, aside);
  return Status::Ok();
}

}  // namespace

Status DecodeChainJSON(std::string_view json, ChainList* chain, bool allow_trailing) {
  return DecodeJson(json, allow_trailing, [chain](JsonCursor& c) {
    return FieldReader("Blockchain")
        .Stream("chain", [chain](JsonCursor& list) { return DecodeChainList(list, chain); })
        .Read(c);
  });
}

namespace {
// The list of block JSON forms, genesis first: the body of the chain JSON form
// and of the chain file.
void WriteBlocks(JsonWriter& w, const ChainList& chain) {
  w.BeginArray();
  for (const auto& b : chain) b->WriteJSON(w);
  w.EndArray();
}
}  // namespace

std::string EncodeChainJSON(const ChainList& chain) {
  JsonWriter w;
  w.BeginObject().Key("chain");
  WriteBlocks(w, chain);
  w.EndObject();
  return w.Take();
}

Blockchain::Blockchain(std::string address, uint16_t p, std::string file)
    : blockchainAddress(std::move(address)),
      port(p),
      dataFile(std::move(file)),
      pool(dataFile.empty() ? std::string() : dataFile + ".pool"),
      chainFile(dataFile),
      rnd(static_cast<uint64_t>(NowNanos())) {}

Blockchain::~Blockchain() = default;

std::shared_ptr<Blockchain> Blockchain::NewBlockchainWithPersistence(const std::string& blockchainAddress,
                                                                     uint16_t port, const std::string& dataFile,
                                                                     Status* error) {
  std::shared_ptr<Blockchain> bc(new Blockchain(blockchainAddress, port, dataFile));
  if (!dataFile.empty()) {
    {
      // An append that a crash cut short is taken back first, so the file
      // holds the chain of the last completed save.
      MutexLock lock(&bc->mux);
      bool undone = false;
      if (Status st = bc->chainFile.Recover(&undone); !st) {
        Logf("UYARI: zincir dosyasının yarım kalan eki geri alınamadı: {}", st.message());
      } else if (undone) {
        Logf("UYARI: zincir dosyasına yarım kalan ekleme geri alındı ({})", dataFile);
      }
    }
    // The file is mapped, not copied, and the part already decoded is given
    // back as the decoding goes: the blocks, not the text, fill the memory.
    const auto began = std::chrono::steady_clock::now();
    MappedFile mapped;
    int readErrno = 0;
    std::string aside_reason;
    if (!mapped.Open(dataFile, &readErrno).ok()) {
      if (readErrno != ENOENT) aside_reason = "okunamadi";
    } else {
      const std::string_view text = mapped.Text();
      ChainFileContents file;
      // Each part of the text (one per core when the file has the layout
      // this node writes, else one) is read on a thread of its own; what it
      // has read is given back as it goes, and its blocks are compared with
      // their encodings: whether the block bytes are the blocks' own
      // encodings, one comma apart, so that answers can send the file's bytes
      // as they are.
      // The transactions are hashed there too, each over its bytes in the
      // file when the block's bytes are its encoding (else over its own
      // encoding), once for the address index and the replay set.
      struct PartRead {
        bool canonical = true;
        size_t first = 0;
        size_t lastEnd = 0;
        size_t kept = 0;
        JsonWriter encoding;
        std::vector<std::pair<size_t, size_t>> spans;
        std::vector<Hash32> txHashes;
      };
      constexpr size_t kReleaseEvery = size_t{4} << 20;
      std::vector<PartRead> reads;
      auto onBlock = [&](size_t part, const Block& block, const Block::ReadProof* proof, size_t begin, size_t end) {
        PartRead& r = reads[part];
        if (r.lastEnd == 0) r.first = r.kept = begin;
        const std::string_view bytes = text.substr(begin, end - begin);
        // The reading proves most blocks' bytes to be their encoding as it
        // goes; the others are encoded and compared.
        bool same = proof != nullptr && proof->exact;
        const std::vector<std::pair<size_t, size_t>>* spans = same ? &proof->spans : &r.spans;
        if (!same) {
          r.encoding.Clear();
          r.spans.clear();
          block.WriteJSON(r.encoding, &r.spans);
          same = bytes == r.encoding.str();
        }
        r.canonical = r.canonical && same && (r.lastEnd == 0 || begin == r.lastEnd + 1);
        if (same) {
          for (const auto& [from, to] : *spans) r.txHashes.push_back(Sha256(bytes.substr(from, to - from)));
        } else {
          for (const auto& t : block.Transactions()) r.txHashes.push_back(t->Hash());
        }
        r.lastEnd = end;
        if (end - r.kept < kReleaseEvery) return;
        mapped.ReleaseRange(r.kept, end);
        r.kept = end;
      };
      // A part per core, each of at least kPartBytes of text: each part makes
      // its blocks in regions of its own (a region is 2 MiB, in place from
      // the start), so a small chain read in many parts would hold mostly
      // empty regions for as long as it lives. A file below two parts is
      // read whole, its blocks made one by one.
      constexpr size_t kPartBytes = size_t{8} << 20;
      const size_t cores = std::clamp<size_t>(std::min(UsableCores(), text.size() / kPartBytes), 1, 16);
      reads.assign(cores, PartRead{});
      size_t parts = 0;
      Status st = Status::Ok();
      const auto onPartBlock = [&](size_t part, const Block& block, const Block::ReadProof& proof, size_t begin,
                                   size_t end) { onBlock(part, block, &proof, begin, end); };
      if (!DecodeChainFileInParts(text, cores, &file, onPartBlock, &parts)) {
        file = ChainFileContents{};
        reads.assign(1, PartRead{});
        parts = 1;
        st = DecodeChainFile(text, &file, [&](const Block& block, size_t begin, size_t end) {
          onBlock(0, block, nullptr, begin, end);
        });
      }
      bool canonical = st.ok() && parts > 0 && reads[0].lastEnd != 0 && reads[0].first == file.chainBegin &&
                       reads[parts - 1].lastEnd + 1 == file.chainEnd;
      for (size_t i = 0; canonical && i < parts; ++i) {
        canonical = reads[i].canonical && (i == 0 || reads[i].first == reads[i - 1].lastEnd + 1);
      }
      file.blocksCanonical = canonical;
      if (!st) {
        Logf("UYARI: zincir dosyası okunamadı, yeni zincir başlatılıyor: {}", st.message());
        aside_reason = "bozuk";
      } else if (file.chain.empty()) {
        // An empty chain holds nothing worth keeping.
      } else if (file.version != chainFileVersion) {
        Logf("UYARI: zincir dosyası eski formatta (v{}, beklenen v{}) — yeni zincir başlatılıyor", file.version,
             chainFileVersion);
        aside_reason = "v" + std::to_string(file.version);
      } else {
        const auto read = std::chrono::steady_clock::now();
        MutexLock lock(&bc->mux);
        bc->chainFile.Loaded(text, file);
        // The text is read no more: its last pages go back before the
        // indexes below are built.
        mapped.ReleaseBefore(text.size());
        bc->chain.reserve(CapacityWithRoom(file.chain.size()));
        bc->chain.insert(bc->chain.end(), std::make_move_iterator(file.chain.begin()),
                         std::make_move_iterator(file.chain.end()));
        ChainList().swap(file.chain);
        bc->checkpoint = std::move(file.checkpoint);
        bc->currentDifficulty = syncDifficultyFromChain(bc->chain);
        std::vector<Hash32> txHashes = std::move(reads[0].txHashes);
        for (size_t i = 1; i < parts; ++i) {
          txHashes.insert(txHashes.end(), reads[i].txHashes.begin(), reads[i].txHashes.end());
          std::vector<Hash32>().swap(reads[i].txHashes);
        }
        bc->rebuildStateLocked(std::move(txHashes));
        bc->publishTipLocked();
        Logf("Zincir diskten yüklendi: {} blok ({})", bc->chain.size(), dataFile);
        const auto ms = [](auto from, auto to) {
          return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
        };
        Logf("Zincir yükleme süresi: okuma {} ms ({} parça), durum {} ms", ms(began, read), parts,
             ms(read, std::chrono::steady_clock::now()));
        const int64_t tip = bc->tipHeightLocked();
        if (tip < economyForkHeight()) {
          Logf("Ekonomi fork'u blok {}'de (şimdi {}, ~{} blok kaldı)", economyForkHeight(), tip,
               economyForkHeight() - tip);
        }
        return bc;
      }
    }
    if (!aside_reason.empty()) {
      Status st = KeepAside(dataFile, aside_reason);
      if (!st) {
        if (error) *error = st;
        return nullptr;
      }
    }
  }
  bc->CreateBlock(0, ZeroBlockHash());
  return bc;
}

void Blockchain::SetCheckpointKeys(std::optional<PrivateKey> priv, std::optional<PublicKey> pub) {
  checkpointPrivateKey = std::move(priv);
  checkpointPublicKey = std::move(pub);
}

void Blockchain::SetGameOracleKey(std::optional<PublicKey> pub) {
  MutexLock lock(&mux);
  gameOraclePublicKey = std::move(pub);
}

std::optional<PublicKey> Blockchain::GameOracleKey() {
  MutexLock lock(&mux);
  return gameOraclePublicKey;
}

BlockPtr Blockchain::CreateBlock(int64_t nonce, const Hash32& previousHash) {
  MutexLock lock(&mux);
  return createBlockLocked(nonce, previousHash);
}

BlockPtr Blockchain::createBlockLocked(int64_t nonce, const Hash32& previousHash) {
  // The block takes the whole pool.
  std::vector<TransactionPtr> taken;
  pool.Update([&](std::vector<TransactionPtr>& txs) {
    taken.swap(txs);
    return !taken.empty();
  });
  const bool poolPresent = !taken.empty();
  BlockPtr b = Block::NewBlock(nonce, previousHash, taken, poolPresent, currentDifficulty, lastMiningTime);
  chain.push_back(b);
  applyBlockGameStateLocked(*b, tipHeightLocked());
  indexBlockLocked(*b);
  publishTipLocked();
  stepDifficultyLocked();
  signCheckpointLocked();
  saveLocked().IgnoreError();  // logged by saveLocked; the next save writes the whole chain
  return b;
}

Status Blockchain::saveLocked() {
  // Blocks only added since the last save are appended in place; any other
  // change writes the file whole through "<file>.tmp" (see ChainFile).
  WriteStep failedAt = WriteStep::kNone;
  Status st = chainFile.Save(chain, checkpoint, &failedAt);
  if (!st.ok()) {
    if (failedAt == WriteStep::kReplace) {
      Logf("HATA: zincir dosyası taşınamadı: {}", st.message());
    } else {
      Logf("HATA: zincir diske yazılamadı: {}", st.message());
    }
    // The pool's journal keeps what the unsaved blocks took.
    return st;
  }
  compactPoolJournalLocked();
  return st;
}

void Blockchain::compactPoolJournalLocked() {
  if (Status st = pool.Compact(); !st) {
    // The old journal stays; what it holds beyond the pool is dropped when
    // it is read again. The next save tries again.
    Logf("UYARI: havuz günlüğü yeniden yazılamadı: {}", st.message());
  }
}

// Every transaction's hash is an encoding and a SHA-256 of its own: they are
// computed on all cores, block ranges apart.
std::vector<Hash32> Blockchain::chainTxHashesLocked() const {
  std::vector<size_t> firstTx(chain.size() + 1, 0);
  for (size_t i = 0; i < chain.size(); ++i) firstTx[i + 1] = firstTx[i] + chain[i]->Transactions().size();
  std::vector<Hash32> hashes(firstTx.back());
  // The workers read the chain while this thread holds the lock for them and
  // waits for them all.
  const std::span<const BlockPtr> blocks(chain);
  ParallelSlices(blocks.size(), 4096, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      size_t k = firstTx[i];
      for (const auto& t : blocks[i]->Transactions()) hashes[k++] = t->Hash();
    }
  });
  return hashes;
}

void Blockchain::rebuildSeenLocked() { rebuildSeenLocked(chainTxHashesLocked()); }

void Blockchain::rebuildSeenLocked(std::vector<Hash32> hashes) {
  pool.Read([&](std::span<const TransactionPtr> waiting) {
    hashes.reserve(hashes.size() + waiting.size());
    for (const auto& t : waiting) hashes.push_back(t->Hash());
  });
  seenTransactions.Assign(std::move(hashes));
}

void Blockchain::stepDifficultyLocked() {
  const int64_t next = nextDifficulty(chain, currentDifficulty);
  // From the economy fork on the difficulty is the scheduled target, not a step.
  if (static_cast<int64_t>(chain.size()) < economyForkHeight()) {
    if (std::string line = DifficultyStepLine(currentDifficulty, next); !line.empty()) LogLine(line);
  }
  currentDifficulty = next;
}

int64_t Blockchain::TipHeight() {
  MutexLock lock(&mux);
  return tipHeightLocked();
}

// ---------------------------------------------------------------------------
// The tip snapshot for lock-free reads

void Blockchain::publishTipLocked() {
  chainMetrics.TipPublished(chain);
  auto next = std::make_shared<TipSnapshot>();
  next->Blocks = static_cast<int64_t>(chain.size());
  next->PoolLength = static_cast<int64_t>(pool.Size());
  next->Balances = balances.Publish();
  next->Addresses = addresses.Publish();
  if (!chain.empty()) {
    next->Last = chain.back();
    // A pool change leaves the tip as it was: its hash text is reused.
    const auto previous = tipSnapshot.load();
    const bool sameTip = previous && previous->Last == next->Last;
    next->LastHash = sameTip ? previous->LastHash : next->Last->HashStr();
    next->Work = sameTip ? previous->Work : ownWorkLocked().ToDecimal();
  }
  tipSnapshot.store(std::move(next));
}

std::shared_ptr<const TipSnapshot> Blockchain::Tip() {
  if (auto tip = tipSnapshot.load()) return tip;
  MutexLock lock(&mux);  // only before the ledger has published anything
  publishTipLocked();
  return tipSnapshot.load();
}

ChainList Blockchain::GetBlocks() {
  MutexLock lock(&mux);
  return chain;
}

ChainAnswerSnapshot Blockchain::ChainAnswer() {
  ChainAnswerSnapshot snap;
  if (!dataFile.empty()) snap.fileDir = std::filesystem::path(dataFile).parent_path().string();
  if (snap.fileDir.empty() && !dataFile.empty()) snap.fileDir = ".";
  MutexLock lock(&mux);
  // The published tip is the chain's tip whenever the lock is free.
  const auto tip = tipSnapshot.load();
  snap.tipHash = tip && tip->Last == chain.back() ? tip->LastHash : chain.back()->HashStr();
  snap.file = chainFile.View(chain);
  if (!snap.file || !snap.file->canonical) snap.blocks = chain;
  return snap;
}

void Blockchain::ChainFileCompared(uint64_t generation, bool canonical) {
  MutexLock lock(&mux);
  chainFile.Compared(generation, canonical);
}

// The pool's own lock only: never waits for the ledger.
std::optional<std::vector<TransactionPtr>> Blockchain::TransactionPool() {
  std::vector<TransactionPtr> txs = pool.Copy();
  if (txs.empty()) return std::nullopt;
  return txs;
}

std::optional<Checkpoint> Blockchain::Checkpoint() {
  MutexLock lock(&mux);
  return checkpoint;
}

std::string Blockchain::ChainJSON() {
  MutexLock lock(&mux);
  return MarshalJSONLocked();
}

// The published tip carries its hash text: nothing is encoded or hashed here.
std::string Blockchain::TipHash() { return Tip()->LastHash; }

int64_t Blockchain::CurrentDifficultyForTest() {
  MutexLock lock(&mux);
  return currentDifficulty;
}

void Blockchain::SetCurrentDifficultyForTest(int64_t d) {
  MutexLock lock(&mux);
  currentDifficulty = d;
}

size_t Blockchain::SeenCountForTest() {
  MutexLock lock(&mux);
  return seenTransactions.Size();
}

void Blockchain::signCheckpointLocked() {
  if (!checkpointPrivateKey) return;
  const int64_t n = static_cast<int64_t>(chain.size());
  if (n < 2 || (n - 1) % CHECKPOINT_INTERVAL != 0) return;
  const std::string hash = chain.back()->HashStr();
  std::string err;
  auto cp = SignCheckpoint(*checkpointPrivateKey, n - 1, hash, &err);
  if (!cp) {
    Logf("UYARI: checkpoint imzalanamadı: {}", err);
    return;
  }
  checkpoint = std::move(cp);
  Logf("Checkpoint imzalandı: yükseklik={} hash={}...", n - 1, hash.substr(0, 12));
}

bool Blockchain::chainSatisfiesCheckpointLocked(const CoveredBlocks& candidate) const {
  if (!checkpoint) return true;
  if (checkpoint->Height < 0 || checkpoint->Height >= static_cast<int64_t>(candidate.size())) return false;
  return candidate[static_cast<size_t>(checkpoint->Height)]->HashStr() == checkpoint->BlockHash;
}

// ---- Game state -------------------------------------------------------------

void Blockchain::applyBlockGameStateLocked(const Block& block, int64_t height) { game.ApplyBlock(block, height); }

void Blockchain::rebuildGameStateLocked() { game.Rebuild(chain); }

std::optional<std::string> Blockchain::LandOwnerOf(const std::string& cell) {
  MutexLock lock(&mux);
  return game.LandOwnerOf(cell);
}

std::string Blockchain::CapitalOf(const std::string& address) {
  MutexLock lock(&mux);
  return game.CapitalOf(address);
}

std::optional<LandRecord> Blockchain::Land(const std::string& cell) {
  MutexLock lock(&mux);
  return game.Land(cell);
}

std::vector<LandRecord> Blockchain::Lands(const std::string& owner) {
  MutexLock lock(&mux);
  return game.Lands(owner);
}

std::vector<ItemRecord> Blockchain::Items(const std::string& owner, const std::string& id) {
  MutexLock lock(&mux);
  return game.Items(owner, id);
}

GameEconomy Blockchain::GameEconomySnapshot() {
  MutexLock lock(&mux);
  return MakeGameEconomy(tipHeightLocked(), gameOraclePublicKey.has_value(), game.gamePoolAccrued, game.playMinted,
                         game.LandCount());
}

}  // namespace varnak
