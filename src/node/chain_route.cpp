/*
 * Answers a request for the whole chain by the cheapest way that applies: a 304 when the client's
 * tag names the tip, the kept compressed body, the chain file's bytes, or a fresh encoding.
 * Requests share one entry, the body of the latest tip compressed, which is published as a future
 * before its body exists. The first request for a tip thus does the work while others for that tip
 * wait on it, and the mutex is held just to look up or replace the entry.
 */
#include "node/chain_route.h"

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "core/open_file.h"
#include "net/gzip.h"
#include "net/http_negotiation.h"

namespace varnak {
class ChainRoute::Impl {
 public:
  explicit Impl(size_t gzipInMemory) : gzipInMemory_(gzipInMemory) {}

  HttpResponse Serve(Blockchain& bc, const HttpRequest& req) {
    const bool gzip = AcceptsGzip(req.headers.Values("Accept-Encoding"));
    const std::vector<std::string> conditions = req.headers.Values("If-None-Match");
    if (!conditions.empty()) {
      const std::string tag = EntityTag(bc.Tip()->LastHash);
      if (IfNoneMatchMatches(conditions, tag)) return Tagged(304, tag, "");
    }
    if (gzip) {
      // The tip may have moved since the tag was checked; the answer stays consistent because its
      // tag is taken from the entry found, not from the ledger again.
      if (auto cached = CompressedFor(bc.Tip()->LastHash)) return Compressed(*cached);
    }
    ChainAnswerSnapshot snap = bc.ChainAnswer();  // one short holding of the lock
    if (!gzip) {
      // The tag comes from the snapshot that also supplies the body. Reading the tip anew could
      // label these blocks with a later hash.
      HttpResponse r = Tagged(200, EntityTag(snap.tipHash), "");
      if (snap.file && snap.file->canonical) {
        r.fileBody = FileBody(*snap.file);
      } else {
        r.body = Encode(bc, snap);
      }
      return r;
    }
    return Compressed(Compress(bc, snap));
  }

 private:
  static constexpr size_t kReadPiece = 1u << 20;
  static constexpr std::string_view kPrefix = "{\"chain\":[";
  static constexpr std::string_view kSuffix = "]}";

  // The body for one tip: gzip, or identity when compression failed; in
  // memory or in a file.
  struct Body {
    std::string bytes;
    std::shared_ptr<const HttpFileBody> file;
    bool gzip = false;
  };
  // A shared_future lets many requests wait for, and then read, the same body.
  struct Entry {
    std::string tip;
    std::shared_future<std::shared_ptr<const Body>> body;
  };

  static std::string EntityTag(const std::string& tip) { return "\"" + tip + "\""; }

  static HttpResponse Tagged(int status, const std::string& tag, std::string body) {
    HttpResponse r = HttpJsonResponse(status, std::move(body));
    // A 304 has no content to describe, but keeps the tag and Vary.
    if (status == 304) r.headers.Del("Content-Type");
    r.headers.Set("ETag", tag);
    r.headers.Set("Vary", "Accept-Encoding");
    return r;
  }

  static std::shared_ptr<const HttpFileBody> FileBody(const ChainFileView& view) {
    auto body = std::make_shared<HttpFileBody>();
    body->prefix = kPrefix;
    body->file = view.file;
    body->offset = view.begin;
    body->length = view.end - view.begin;
    body->suffix = kSuffix;
    return body;
  }

  // The chain encoded from the snapshot's blocks. When the snapshot also has
  // file bytes not yet compared, they are compared with the encoding now, and
  // the ledger learns the outcome.
  static std::string Encode(Blockchain& bc, const ChainAnswerSnapshot& snap) {
    std::string json = EncodeChainJSON(snap.blocks);
    if (snap.file && !snap.file->canonical) {
      // The generation tells the ledger which state of the file this outcome belongs to.
      bc.ChainFileCompared(snap.file->generation, SameBlocks(*snap.file, json));
    }
    return json;
  }

  // Whether the file's block bytes are exactly those of the encoded chain.
  static bool SameBlocks(const ChainFileView& view, std::string_view json) {
    // Without this the unsigned subtraction below would wrap on a short text.
    if (json.size() < kPrefix.size() + kSuffix.size()) return false;
    const std::string_view blocks = json.substr(kPrefix.size(), json.size() - kPrefix.size() - kSuffix.size());
    if (view.end - view.begin != blocks.size()) return false;
    std::string piece;
    for (uint64_t done = 0; done < blocks.size();) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadPiece, blocks.size() - done));
      piece.resize(n);
      // Reading by pieces keeps at most 1 MiB of the file in memory; a failed read counts as a
      // difference, so the file is not taken as canonical on doubt.
      if (!view.file->ReadExactlyAt(view.begin + done, piece.data(), n).ok()) return false;
      if (blocks.substr(done, n) != piece) return false;
      done += n;
    }
    return true;
  }

  static HttpResponse Compressed(const Entry& e) {
    // Blocks until the request that made the entry has set its body, so it must be called without
    // mu_ held.
    const std::shared_ptr<const Body> body = e.body.get();
    HttpResponse r = Tagged(200, EntityTag(e.tip), body->bytes);
    r.fileBody = body->file;
    // Set from the body, not from what the client accepts, since a failed compression leaves plain
    // JSON here.
    if (body->gzip) r.headers.Set("Content-Encoding", "gzip");
    return r;
  }

  // The entry of this tip if one is kept (ready or being made).
  std::optional<Entry> CompressedFor(const std::string& tip) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    // Returns a copy, which stays usable when a newer tip replaces latest_.
    if (latest_ && latest_->tip == tip) return *latest_;
    return std::nullopt;
  }

  // Where the compressed bytes go: memory up to `cap`, then an unnamed file
  // in dir (memory when there is no dir).
  class Store {
   public:
    Store(std::string dir, size_t cap) : dir_(std::move(dir)), cap_(cap) {}
    Status Write(std::string_view bytes) {
      // With a cap of 100 and 60 bytes held, 40 more stay in memory and 41 cause the move to a
      // file. Once there is a file, every later write goes to it, however small.
      if (!file_ && (dir_.empty() || memory_.size() + bytes.size() <= cap_)) {
        memory_.append(bytes);
        return Status::Ok();
      }
      if (!file_) {
        std::shared_ptr<OpenFile> made;
        if (Status st = OpenFile::Unnamed(dir_, &made); !st) return st;
        file_ = std::move(made);
        // What memory held goes first, at offset 0, so the file keeps the stream's order and size_
        // marks where the next bytes belong.
        if (Status st = file_->WriteAt(0, memory_); !st) return st;
        size_ = memory_.size();
        // Swapping with an empty string releases the buffer; clear() could keep its capacity.
        std::string().swap(memory_);
      }
      if (Status st = file_->WriteAt(size_, bytes); !st) return st;
      size_ += bytes.size();
      return Status::Ok();
    }
    // Moves the result out, so it is called once, after the last Write.
    void Into(Body* body) {
      if (!file_) {
        body->bytes = std::move(memory_);
        return;
      }
      auto fileBody = std::make_shared<HttpFileBody>();
      fileBody->file = std::move(file_);
      fileBody->length = size_;
      body->file = std::move(fileBody);
    }

   private:
    std::string dir_;
    size_t cap_;
    std::string memory_;
    std::shared_ptr<const OpenFile> file_;
    uint64_t size_ = 0;
  };

  // Compresses the chain of this snapshot unless another request is already
  // doing it for the same tip, and keeps the result as the newest.
  Entry Compress(Blockchain& bc, const ChainAnswerSnapshot& snap) EXCLUDES(mu_) {
    std::promise<std::shared_ptr<const Body>> made;
    Entry entry;
    {
      MutexLock lock(&mu_);
      // Looked up again under the lock, because another request may have entered this tip after
      // CompressedFor found nothing. Its entry is returned, and the caller waits in Compressed.
      if (latest_ && latest_->tip == snap.tipHash) return *latest_;
      entry.tip = snap.tipHash;
      entry.body = made.get_future().share();
      latest_ = std::make_shared<const Entry>(entry);
    }
    // Runs after mu_ is released, so other requests can find the entry meanwhile. Setting the
    // value wakes those waiting on it.
    made.set_value(MakeBody(bc, snap));
    return entry;
  }

  std::shared_ptr<const Body> MakeBody(Blockchain& bc, const ChainAnswerSnapshot& snap) const {
    auto body = std::make_shared<Body>();
    const bool fromFile = snap.file && snap.file->canonical;
    std::string json;
    if (!fromFile) json = Encode(bc, snap);
    // The pieces: from the file, the prefix, the blocks in kReadPiece parts
    // and the suffix; else the encoding in parts.
    std::string piece;
    uint64_t at = 0;
    int stage = 0;
    // Each call hands out the next piece, and an empty one marks the end. For 2.5 MiB of blocks in
    // the file the calls give the prefix, pieces of 1, 1 and 0.5 MiB, the suffix, then nothing.
    // The view may point into piece, which the next call overwrites.
    auto next = [&](std::string_view* out) -> Status {
      if (!fromFile) {
        // At the end of json n becomes 0, which yields the empty piece.
        const size_t n = std::min<size_t>(kReadPiece, json.size() - at);
        *out = std::string_view(json).substr(at, n);
        at += n;
        return Status::Ok();
      }
      const ChainFileView& view = *snap.file;
      if (stage == 0) {
        stage = 1;
        *out = kPrefix;
        return Status::Ok();
      }
      // An empty block range fails this test at once, so the suffix follows the prefix directly.
      if (stage == 1 && view.begin + at < view.end) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadPiece, view.end - view.begin - at));
        piece.resize(n);
        if (Status st = view.file->ReadExactlyAt(view.begin + at, piece.data(), n); !st) return st;
        at += n;
        *out = piece;
        return Status::Ok();
      }
      if (stage == 1) {
        stage = 2;
        *out = kSuffix;
        return Status::Ok();
      }
      *out = {};
      return Status::Ok();
    };
    Store store(snap.fileDir, gzipInMemory_);
    Status st = GzipCompressStream(next, [&](std::string_view bytes) { return store.Write(bytes); });
    if (st.ok()) {
      store.Into(body.get());
      body->gzip = true;
      return body;
    }
    Logf("UYARI: zincir sıkıştırılamadı: {}", st.message());
    // The fallback is the plain chain, with gzip left false and the partial output dropped with
    // the store. It is kept for this tip like a compressed body. json is still whole, as next only
    // took views of it.
    if (fromFile) {
      body->file = FileBody(*snap.file);
    } else {
      body->bytes = std::move(json);
    }
    return body;
  }

  const size_t gzipInMemory_;
  Mutex mu_;
  // Holds one tip at a time; a replaced body lives on until the last answer using it lets go.
  std::shared_ptr<const Entry> latest_ GUARDED_BY(mu_);
};

ChainRoute::ChainRoute(size_t gzipInMemory) : impl_(std::make_unique<Impl>(gzipInMemory)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
ChainRoute::~ChainRoute() = default;

HttpResponse ChainRoute::Serve(Blockchain& bc, const HttpRequest& req) { return impl_->Serve(bc, req); }

}  // namespace varnak
