// The explorer's read routes of the node API:
//   GET /address/<address>/transactions?limit=N&before=<cursor>
//   GET /land/<h3 cell>/transactions?limit=N&before=<cursor>
//   GET /block/<height or hash>
//   GET /tx/<hash>
// All of them read the address index published with the tip (and the pool,
// under its own lock), never the ledger lock, and every answer is bounded
// (at most MAX_HISTORY_PAGE transactions of a history, MAX_BLOCK_TXS of a
// block). A malformed address, cell, height, hash, limit or cursor is
// answered 400 and a well-formed one that names nothing 404, each with
// {"message":...}.
#pragma once

#include <cstddef>
#include <optional>

#include "ledger/blockchain.h"
#include "net/http_message.h"

namespace varnak {

inline constexpr size_t MAX_HISTORY_PAGE = 100;
inline constexpr size_t DEFAULT_HISTORY_PAGE = 25;
inline constexpr size_t MAX_BLOCK_TXS = 1000;

// The answer of an explorer route, or nullopt when the path is not one of
// theirs ("/block/latest" is not).
std::optional<HttpResponse> ServeExplorer(Blockchain& bc, const HttpRequest& req);

}  // namespace varnak
