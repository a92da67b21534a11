// The "/chain" answer of the node API.
#pragma once

#include <cstddef>
#include <memory>

#include "ledger/blockchain.h"
#include "net/http_message.h"

namespace varnak {

// "/chain": the whole chain, with the tip block's hash text as its
// entity-tag. A block's hash covers its predecessor's hash, so the tip's hash
// names the whole chain: a peer that sends it back in If-None-Match is
// answered 304 without a body. The tag and the body always come from one
// snapshot of the chain.
//
// The body is the chain file's own bytes when they are the canonical encoding
// of the chain: the snapshot holds the file open with the range of its
// blocks, and the answer is written from the file after the ledger lock is
// released, never held whole in memory. Otherwise (no chain file, a file
// written by someone else, a failed save) the chain is encoded. A file
// loaded at start-up is compared with the encoding block by block as it
// loads; one that was not is compared by the first such answer.
//
// A client that accepts gzip gets the body compressed; the compressed body of
// the newest tip is made once, outside the ledger lock, from the same bytes
// read piece by piece, and shared by every request for that tip. Up to
// a limit (NodeApiContext::chainGzipInMemory, 1 MiB) it is kept in memory; a larger one goes to a file
// without a name in the chain file's directory, written out like the file
// body, so the process holds one compressed chain on disk, not in its heap.
class ChainRoute {
 public:
  explicit ChainRoute(size_t gzipInMemory);
  ~ChainRoute();
  HttpResponse Serve(Blockchain& bc, const HttpRequest& req);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnak
