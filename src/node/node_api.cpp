#include "node/node_api.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "core/amount.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "net/http_negotiation.h"
#include "node/block_protocol.h"
#include "node/block_routes.h"
#include "node/chain_route.h"
#include "node/explorer_routes.h"

namespace varnak {
namespace {

// An answer that is not JSON-typed: the HTTP layer's default content type.
HttpResponse PlainAnswer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse HandleTransactions(Blockchain& bc, ChainSync& sync, const HttpRequest& req) {
  const bool post = req.method == "POST";
  if (post || req.method == "PUT") {
    TransactionRequest tr;
    const bool ok = !req.bodyTooLarge && tr.UnmarshalJSON(req.body, true).ok() && tr.Validate();
    if (!ok) {
      if (post) LogLine("ERROR: geçersiz işlem isteği");
      return PlainAnswer(400, JsonStatus("fail"));
    }
    const TxArgs tx = TxArgs::FromRequest(tr);
    const AdmissionResult admitted = bc.AddTypedTransaction(tx);
    if (!admitted) return HttpJsonResponse(400, JsonStatus("fail"));
    // A client's transaction (POST) goes on to every peer; a peer's relay
    // (PUT) does not travel further.
    if (post) sync.RelayTransaction(*tx.Record());
    return HttpJsonResponse(post ? 201 : 200, JsonStatus("success"));
  }
  auto pool = bc.TransactionPool();
  // The pool's entity-tag names its transactions in order: a peer that
  // compares pools on every pass gets 304 and no body while ours is as it was.
  std::string hashes;
  if (pool) {
    hashes.reserve(pool->size() * 32);
    for (const auto& t : *pool) {
      const Hash32 h = t->Hash();
      hashes.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
  }
  const std::string tag = "\"pool-" + HashText(Sha256(hashes)).substr(0, 32) + "\"";
  if (IfNoneMatchMatches(req.headers.Values("If-None-Match"), tag)) {
    HttpResponse r;
    r.status = 304;
    r.headers.Set("ETag", tag);
    return r;
  }
  JsonWriter w;
  w.BeginObject().Key("transactions");
  if (!pool) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : *pool) t->WriteJSON(w);
    w.EndArray();
  }
  w.Key("length").Int(pool ? static_cast<int64_t>(pool->size()) : 0).EndObject();
  HttpResponse r = HttpJsonResponse(200, w.Take());
  r.headers.Set("ETag", tag);
  return r;
}

// Answered on the io thread from the balances published with the tip.
HttpResponse HandleAmount(Blockchain& bc, const HttpRequest& req) {
  const int64_t units = bc.CalculateTotalAmount(req.QueryValue("blockchain_address"));
  JsonWriter w;
  w.BeginObject().Key("amount_units").Int(units).Key("amount").String(FormatVARNAK(units)).EndObject();
  return HttpJsonResponse(200, w.Take());
}

// Height and hash come from one published tip, read without the ledger lock.
HttpResponse HandleBlockLatest(Blockchain& bc, const HttpRequest&) {
  const auto tip = bc.Tip();
  JsonWriter w;
  w.BeginObject()
      .Key("height").Int(tip->Blocks - 1)
      .Key("hash").String(tip->LastHash)
      .EndObject();
  return HttpJsonResponse(200, w.Take() + "\n");
}

// A summary for monitors and the command-line client, from figures the
// ledger and the registry keep: nothing here walks or encodes the chain.
HttpResponse HandleStatus(Blockchain& bc, P2PNetwork* p2p, const ChainSync& sync, const HttpRequest&) {
  const auto tip = bc.Tip();
  JsonWriter w;
  w.BeginObject()
      .Key("height").Int(tip->Blocks - 1)
      .Key("blocks").Int(tip->Blocks)
      .Key("hash").String(tip->LastHash)
      .Key("work").String(tip->Work)
      .Key("last_block_timestamp").Int(tip->Last->Timestamp())
      .Key("difficulty").Int(tip->Last->Difficulty())
      .Key("pool_length").Int(tip->PoolLength)
      .Key("peer_count").Int(p2p ? static_cast<int64_t>(p2p->GetActiveNodes().size()) : 0)
      .Key("p2p_enabled").Bool(true)
      .Key("dns_seeds_enabled").Bool(p2p && p2p->UseDNS())
      .Key("mining").Bool(bc.IsMining())
      .Key("sync_bytes_sent").Uint(sync.BytesSent())
      .Key("sync_bytes_received").Uint(sync.BytesReceived())
      .EndObject();
  return HttpJsonResponse(200, w.Take());
}

HttpResponse HandleMine(Blockchain& bc, const HttpRequest& req) {
  return HttpJsonResponse(200, JsonStatus(bc.Mining(req.received) ? "success" : "fail"));
}

HttpResponse HandleMineStart(Blockchain& bc, const HttpRequest&) {
  bc.StartMining();
  return HttpJsonResponse(200, JsonStatus("success"));
}

HttpResponse HandleMineStop(Blockchain& bc, const HttpRequest&) {
  bc.StopMining();
  return HttpJsonResponse(200, JsonStatus("success"));
}

HttpResponse HandleMineStatus(Blockchain& bc, const std::string& address, const HttpRequest&) {
  const MiningStats s = bc.StatsForUI(address);
  JsonWriter w;
  w.BeginObject()
      .Key("mining").Bool(bc.IsMining())
      .Key("height").Int(s.Height)
      .Key("difficulty").Int(s.Difficulty)
      .Key("pool").Int(s.PoolSize)
      .Key("last_block_time").Int(s.LastBlockTime)
      .Key("last_block_hash").String(s.LastBlockHash)
      .Key("last_mining_ms").Int(s.LastMiningMs)
      .Key("hash_attempts").Int(s.HashAttempts)
      .Key("blocks_by_me").Int(s.BlocksByMe)
      .Key("reward_by_me").Int(s.RewardByMe)
      .Key("busy").Bool(s.Busy)
      .EndObject();
  return HttpJsonResponse(200, w.Take());
}

HttpResponse HandleSubmit(Blockchain& bc, ChainSync& sync, const HttpRequest& req) {
  if (req.method != "POST") return PlainAnswer(400, "");
  ChainList candidate;
  if (req.bodyTooLarge || !DecodeChainJSON(req.body, &candidate, true).ok()) {
    return PlainAnswer(400, JsonStatus("fail"));
  }
  const bool adopted = bc.ConsiderChain(candidate);
  // What a peer pushed whole goes on to this node's peers.
  if (adopted) sync.TipChanged();
  return HttpJsonResponse(200, JsonStatus(adopted ? "success" : "not adopted"));
}

HttpResponse HandleConsensus(ChainSync& sync, const HttpRequest& req) {
  if (req.method != "PUT") return PlainAnswer(400, "");
  return HttpJsonResponse(200, JsonStatus(sync.ResolveConflicts(req.received) ? "success" : "fail"));
}

HttpResponse HandleCheckpoint(Blockchain& bc, const HttpRequest&) {
  auto cp = bc.Checkpoint();
  if (!cp) return PlainAnswer(404, JsonStatus("no checkpoint"));
  return HttpJsonResponse(200, cp->MarshalJSON() + "\n");
}

HttpResponse HandlePeers(P2PNetwork* p2p, const HttpRequest& req) {
  if (req.method == "GET") {
    JsonWriter w;
    w.BeginArray();
    if (p2p)
      for (const auto& a : p2p->GetActiveNodes()) w.String(a);
    w.EndArray();
    return HttpJsonResponse(200, w.Take() + "\n");
  }
  if (req.method == "POST") {
    std::string address;
    const bool ok = !req.bodyTooLarge &&
                    DecodeJson(req.body, true, [&](JsonCursor& c) {
                      return FieldReader("peerAnnouncement").String("address", &address).Read(c);
                    }).ok() &&
                    !address.empty();
    // An announced address is a stranger's text: only a host:port of sane
    // length and characters enters the registry, the log and other nodes' lists.
    if (!ok || !ValidPeerAddress(address)) return PlainAnswer(400, JsonStatus("fail"));
    if (p2p) p2p->AddNode(address);
    return PlainAnswer(201, JsonStatus("success"));
  }
  return PlainAnswer(400, "");
}

HttpResponse HandleLand(Blockchain& bc, const HttpRequest& req) {
  const std::string h3 = req.QueryValue("h3");
  if (!h3.empty()) {
    // Owner and capital come from one reading of the game state.
    const auto rec = bc.Land(h3);
    if (!rec) return HttpJsonResponse(404, JsonStatus("unclaimed"));
    return HttpJsonResponse(200, rec->MarshalJSON() + "\n");
  }
  const auto lands = bc.Lands(req.QueryValue("owner"));
  JsonWriter w;
  w.BeginObject().Key("lands").BeginArray();
  for (const auto& l : lands) l.WriteJSON(w);
  w.EndArray().Key("count").Int(static_cast<int64_t>(lands.size())).EndObject();
  return HttpJsonResponse(200, w.Take() + "\n");
}

HttpResponse HandleItems(Blockchain& bc, const HttpRequest& req) {
  const auto items = bc.Items(req.QueryValue("owner"), req.QueryValue("id"));
  JsonWriter w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& i : items) i.WriteJSON(w);
  w.EndArray().Key("count").Int(static_cast<int64_t>(items.size())).EndObject();
  return HttpJsonResponse(200, w.Take() + "\n");
}

HttpResponse HandleEconomy(Blockchain& bc, const HttpRequest&) {
  return HttpJsonResponse(200, bc.GameEconomySnapshot().MarshalJSON() + "\n");
}

}  // namespace

HttpHandler allowCORS(HttpHandler next, std::string instanceId) {
  return [next = std::move(next), instanceId = std::move(instanceId)](const HttpRequest& req) {
    HttpResponse r;
    if (req.method == "OPTIONS") {
      r.status = 200;
    } else {
      r = next(req);
    }
    r.headers.Set("Access-Control-Allow-Origin", "*");
    r.headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    r.headers.Set("Access-Control-Allow-Headers", "*");
    // Lets a node that reached itself under another address tell.
    if (!instanceId.empty()) r.headers.Set(std::string(kInstanceHeader), instanceId);
    return r;
  };
}

HttpHandler nodeGuard(const std::string& token, HttpHandler next) {
  if (token.empty()) return next;
  return [token, next = std::move(next)](const HttpRequest& req) {
    const std::string given = req.headers.Get("X-Varnak-Node-Token");
    const bool match = given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
    if (!match) return HttpJsonResponse(403, JsonStatus("forbidden"));
    return next(req);
  };
}

HttpServerOptions NodeApiServerOptions() {
  enum Lane : size_t { kCheap, kConsensus, kSubmit, kMine, kRelay };
  HttpServerOptions o;
  o.laneOf = [](const HttpRequest& req) -> size_t {
    if (req.path == "/consensus") return kConsensus;
    if (req.path == "/submit" || (req.path == "/blocks" && req.method == "POST")) return kSubmit;
    if (req.path == "/mine") return kMine;
    if (req.path == "/transactions" && (req.method == "POST" || req.method == "PUT")) return kRelay;
    return kCheap;
  };
  // Conflict resolution and mining run once at a time and are shared by the
  // requests waiting in their lanes; validation of submitted chains is bound by
  // the cores; relays wait on peers.
  o.laneThreads = {8, 4, 8, 32};
  o.metricsName = "node";
  o.metricsRoutes = {"/chain", "/transactions", "/land", "/items", "/game/economy", "/block/latest",
                     "/amount", "/consensus", "/checkpoint", "/submit", "/peers", "/status",
                     "/mine", "/mine/start", "/mine/stop", "/mine/status"};
  o.metricsPeerBytes = true;
  // "/block/latest", "/amount" and "/status" read the ledger's published tip
  // (an atomic pointer: the tip, its balances; no ledger lock, no disk, no
  // network; "/status" also the peer registry, whose writers hold it only
  // for a table update), and OPTIONS is answered by allowCORS before any
  // route: they run on the io thread, saving two thread wake-ups per request.
  // Every other route may wait on a lock held across slow work and goes to
  // its lane.
  o.runsInline = [](const HttpRequest& req) {
    return req.method == "OPTIONS" || req.path == "/block/latest" || req.path == "/amount" || req.path == "/status" ||
           req.path == "/blocks/tip";
  };
  return o;
}

HttpHandler NewNodeApiHandler(const NodeApiContext& ctx) {
  auto router = std::make_shared<Router>();
  std::shared_ptr<Blockchain> bc = ctx.blockchain;
  std::shared_ptr<P2PNetwork> p2p = ctx.p2p;
  std::shared_ptr<ChainSync> sync = ctx.sync ? ctx.sync : std::make_shared<ChainSync>(bc, nullptr, HttpCallRequester());
  auto on = [&](const char* path, std::function<HttpResponse(Blockchain&, const HttpRequest&)> h) {
    router->Handle(path, [bc, h](const HttpRequest& req) { return h(*bc, req); });
  };
  auto chainRoute = std::make_shared<ChainRoute>(ctx.chainGzipInMemory);
  router->Handle("/chain", [bc, chainRoute](const HttpRequest& req) { return chainRoute->Serve(*bc, req); });
  router->Handle("/transactions",
                 [bc, sync](const HttpRequest& req) { return HandleTransactions(*bc, *sync, req); });
  on("/land", HandleLand);
  on("/items", HandleItems);
  on("/game/economy", HandleEconomy);
  on("/block/latest", HandleBlockLatest);
  on("/amount", HandleAmount);
  router->Handle("/consensus", [sync](const HttpRequest& req) { return HandleConsensus(*sync, req); });
  on("/checkpoint", HandleCheckpoint);
  router->Handle("/submit", [bc, sync](const HttpRequest& req) { return HandleSubmit(*bc, *sync, req); });
  router->Handle("/peers", [p2p](const HttpRequest& req) { return HandlePeers(p2p.get(), req); });
  router->Handle("/status",
                 [bc, p2p, sync](const HttpRequest& req) { return HandleStatus(*bc, p2p.get(), *sync, req); });
  // The range protocol, unless this node speaks only the whole-chain one.
  if (!sync->WholeChainOnly()) {
    on("/blocks/tip", ServeBlockTip);
    on("/blocks/locator", ServeLocator);
    router->Handle("/blocks", [bc, sync](const HttpRequest& req) { return ServeBlocks(*bc, *sync, req); });
  }
  const std::string address = ctx.nodeAddress;
  auto guarded = [&](const char* path, std::function<HttpResponse(Blockchain&, const HttpRequest&)> h) {
    router->Handle(path, nodeGuard(ctx.nodeToken, [bc, h](const HttpRequest& req) { return h(*bc, req); }));
  };
  guarded("/mine", HandleMine);
  guarded("/mine/start", HandleMineStart);
  guarded("/mine/stop", HandleMineStop);
  guarded("/mine/status",
          [address](Blockchain& b, const HttpRequest& req) { return HandleMineStatus(b, address, req); });
  // The explorer's routes take a path segment ("/block/<hash>"): tried before
  // the exact routes, they answer only their own paths.
  return allowCORS(
      [router, bc](const HttpRequest& req) {
        // A handler made without a ledger (the registry's own tests) has no explorer.
        if (bc) {
          if (auto answer = ServeExplorer(*bc, req)) return std::move(*answer);
        }
        return router->Serve(req);
      },
      sync->InstanceId());
}

}  // namespace varnak
