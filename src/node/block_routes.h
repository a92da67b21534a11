// The range protocol's routes on the node API (see node/block_protocol.h).
#pragma once

#include "ledger/blockchain.h"
#include "net/http_message.h"
#include "node/chain_sync.h"

namespace varnak {

// "GET /blocks/tip": from the published tip, without the ledger lock.
HttpResponse ServeBlockTip(Blockchain& bc, const HttpRequest& req);
// "POST /blocks/locator".
HttpResponse ServeLocator(Blockchain& bc, const HttpRequest& req);
// "GET /blocks?from=H" (a range of about sync.RangeBytes() bytes) and "POST
// /blocks" (a push, judged by the chain synchronisation, which relays what it
// adopts).
HttpResponse ServeBlocks(Blockchain& bc, ChainSync& sync, const HttpRequest& req);

}  // namespace varnak
