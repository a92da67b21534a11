#include "node/standalone_server.h"

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "crypto/sha256.h"
#include "ledger/checkpoint_key.h"
#include "net/http_server.h"
#include "node/data_dir.h"
#include "node/node_api.h"
#include "node/node_metrics.h"
#include "wallet/wallet_file.h"

extern char** environ;

namespace varnak {

BlockchainServer NewBlockchainServer(uint16_t port, const std::string& bootstrapURL) {
  BlockchainServer s;
  s.port = port;
  s.p2p = P2PNetwork::NewP2PNetwork(port, 20, bootstrapURL);
  return s;
}

HttpCallRequester NewHttpCallRequester(std::chrono::milliseconds timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  auto client = std::make_shared<HttpClient>(options);
  return [client](const HttpCall& call) {
    HttpClientRequest req;
    req.method = call.method;
    req.url = call.url;
    req.headers = call.headers;
    req.acceptGzip = call.acceptGzip;
    if (call.method != "GET") {
      req.headers.Set("Content-Type", "application/json");
      req.body = call.body;
    }
    HttpClientResponse r = client->Do(req);
    HttpReply reply;
    reply.status = r.status;
    reply.code = r.code;
    reply.body = std::move(r.body);
    reply.headers = std::move(r.headers);
    return reply;
  };
}

HttpRequester NewHttpRequester(std::chrono::milliseconds timeout) {
  return PlainThrough(NewHttpCallRequester(timeout));
}

std::unique_ptr<StandaloneServer> StandaloneServer::NewStandaloneServer(uint16_t walletPort, uint16_t blockchainPort,
                                                                        bool miner, const Settings& settings) {
  auto s = std::make_unique<StandaloneServer>();
  s->settings = settings;
  const std::string dir = resolveDataDir(settings);
  const Status dirReady = PrepareDataDir(dir);
  Logf("Veri dizini: {}", dir);
  // Every hash of the node goes through this engine, chosen once.
  Logf("SHA-256 motoru: {}", Sha256EngineName(Sha256ActiveEngine()));
  if (!Sha256EngineNote().empty()) Logf("UYARI: {}: {}", SHA256_ENGINE_ENV, Sha256EngineNote());
  if (!dirReady.ok()) {
    // Running on would mine rewards into a wallet and a chain that are never saved.
    Logf("HATA: veri dizinine yazılamıyor: {}; düğüm kayıt yapamadan çalışmaz", dirReady.message());
    return nullptr;
  }
  std::optional<HDWallet> wallet = loadOrCreateHDWallet(dir);
  if (!wallet) return nullptr;

  s->blockchainServer = NewBlockchainServer(blockchainPort, settings.bootstrapURL);
  s->p2p = s->blockchainServer.p2p;
  const HttpCallRequester requester = NewHttpCallRequester();
  s->p2p->SetHttpRequester(PlainThrough(requester));
  s->p2p->SetUseDNS(settings.useDNS);
  if (!settings.blockchainPeer.empty()) s->p2p->AddNode(settings.blockchainPeer);

  const std::string chainFile = (std::filesystem::path(dir) / fmt::format("blockchain_{}.json", blockchainPort)).string();
  Status error;
  s->blockchain = Blockchain::NewBlockchainWithPersistence(wallet->BlockchainAddress(), blockchainPort, chainFile, &error);
  if (!s->blockchain) {
    Logf("HATA: {}", error.message());
    return nullptr;
  }
  // The chain's peer traffic; after this node mines a block its relay
  // thread sends the new block to every peer, so "/mine" answers once the
  // block is saved. The hook holds the component weakly: the component holds
  // the ledger.
  s->sync = std::make_shared<ChainSync>(s->blockchain, s->p2p, requester);
  s->sync->SetWholeChainOnly(settings.wholeChainSync);
  s->blockchain->SetBlockMinedHook([weak = std::weak_ptr<ChainSync>(s->sync)] {
    if (auto sync = weak.lock()) sync->TipChanged();
  });
  // A checkpoint authority signs with a key read from an owner-only file named
  // by the environment; an ordinary node installs only the public key.
  std::optional<PrivateKey> checkpointKey;
  if (const char* keyFile = std::getenv(CHECKPOINT_KEY_FILE_ENV); keyFile && *keyFile) {
    Status keyError;
    checkpointKey = LoadCheckpointKeyFile(keyFile, &keyError);
    if (!checkpointKey) {
      Logf("HATA: {}", keyError.message());
      return nullptr;
    }
    LogLine("Checkpoint otoritesi: checkpoint'ler bu düğümde imzalanacak");
  }
  std::optional<PublicKey> checkpointPub;
  if (!settings.checkpointPubKey.empty()) checkpointPub = PublicKeyFromString(settings.checkpointPubKey);
  if (checkpointKey) {
    if (checkpointPub && !(*checkpointPub == checkpointKey->pub))
      LogLine("UYARI: checkpoint anahtar dosyası -checkpoint-pubkey ile eşleşmiyor");
    if (!checkpointPub) checkpointPub = checkpointKey->pub;
  }
  if (checkpointKey || checkpointPub) s->blockchain->SetCheckpointKeys(std::move(checkpointKey), checkpointPub);
  if (!settings.gameOraclePubKey.empty()) s->blockchain->SetGameOracleKey(PublicKeyFromString(settings.gameOraclePubKey));
  // The pool waiting at the last stop, judged with the oracle key in place.
  s->blockchain->RestorePool();

  // The wallet server reaches this node's API under the loopback name.
  s->walletServer = WalletServer::NewWalletServer(walletPort, fmt::format("http://localhost:{}", blockchainPort));
  s->walletServer->SetLocalWallet(std::make_shared<const HDWallet>(*wallet));
  s->walletServer->SetBindAddress(settings.walletBind);
  s->walletServer->SetTemplatesDir(settings.templatesDir);
  if (const char* walletToken = std::getenv("VARNAK_WALLET_TOKEN"); walletToken && *walletToken) {
    s->walletServer->SetAuthToken(walletToken);
    LogLine("Cüzdan API'si token ile korunuyor");
  }

  const char* nodeToken = std::getenv("VARNAK_NODE_TOKEN");
  if (nodeToken && *nodeToken) {
    LogLine("Mining uçları token ile korunuyor");
    s->nodeToken = nodeToken;
  }
  s->walletPort = walletPort;
  s->blockchainPort = blockchainPort;
  s->miner = miner;
  s->blockchainAddress = wallet->BlockchainAddress();
  s->walletPublicKey = wallet->PublicKeyStr();
  return s;
}

std::vector<std::string> EnvironmentWithoutSecrets(const char* const* env) {
  std::vector<std::string> out;
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry(*env);
    bool secret = false;
    for (std::string_view name : SECRET_ENV_VARS) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') secret = true;
    }
    if (!secret) out.emplace_back(entry);
  }
  return out;
}

void openURL(const std::string& url) {
  pid_t pid = 0;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  std::vector<std::string> env = EnvironmentWithoutSecrets(environ);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, envp.data());
  if (rc != 0) {
    Logf("Tarayıcı açılamadı: {}", std::strerror(rc));
    return;
  }
  // Reap it whenever it ends, without making anyone wait.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

int StandaloneServer::Run() {
  // Signals are taken synchronously by this thread; every thread started from
  // here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The relay thread sends this node's new blocks to its peers.
  sync->StartRelay();
  // The rules' state of the loaded chain, made off every request's path: the
  // first block a peer pushes is then judged alone.
  std::thread([ledger = blockchain] {
    // At a low priority (the walk's helper threads inherit it), so requests
    // arriving meanwhile keep the cores they need.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    const auto began = std::chrono::steady_clock::now();
    const size_t blocks = ledger->PrepareOwnWalk();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    if (blocks == 0) {
      Logf("UYARI: zincir kendi kurallarından geçmedi; eşlerin blokları bütün zincirle birlikte yargılanacak ({} ms)",
           ms);
    } else {
      Logf("Zincir doğrulandı: {} blok ({} ms)", blocks, ms);
    }
  }).detach();

  // The node API: in miner mode mining starts before the listener accepts.
  if (miner) blockchain->StartMining();
  NodeApiContext ctx{blockchain, p2p, blockchainAddress, nodeToken};
  ctx.sync = sync;
  auto api = std::make_shared<HttpServer>(NewNodeApiHandler(ctx), NodeApiServerOptions());
  Status listen = api->Listen(settings.nodeBind, blockchainPort);
  if (!listen.ok()) LogFatal(listen.message());
  Logf("Blockchain sunucusu başlatıldı (Port: {})", blockchainPort);
  RegisterNodeMetrics(blockchain, p2p, blockchain->DataFile());
  std::unique_ptr<HttpServer> metricsServer;
  if (!settings.metricsBind.empty()) {
    Status metricsError;
    metricsServer = StartMetricsServer(settings.metricsBind, &metricsError);
    // The node serves on without them: its chain matters more than its figures.
    if (metricsServer) {
      Logf("Metrikler: http://{}/metrics", settings.metricsBind);
    } else {
      Logf("UYARI: metrik dinleyicisi başlatılamadı: {}", metricsError.message());
    }
  }

  // The wallet server on its own thread; a listener failure ends the process.
  WalletServer* wallet = walletServer.get();
  std::thread([wallet] { wallet->Run(); }).detach();
  Logf("Cüzdan sunucusu başlatıldı (Port: {})", walletPort);

  std::shared_ptr<ChainSync> chainSync = sync;
  std::shared_ptr<P2PNetwork> registry = p2p;
  std::thread([chainSync, registry] {
    registry->RunNodeDiscovery(std::chrono::seconds(300), 0, 1, 5001, 5003);
    auto pass = [&chainSync] {
      const auto start = std::chrono::steady_clock::now();
      chainSync->ResolveConflicts();
      CountConflictPass(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // What the load, a sync, a reorganisation or the requests since the last
      // pass freed goes back to the system: each thread's heap otherwise keeps
      // its high-water mark resident, and a node's size would be the sum of
      // its busiest moments rather than what it holds.
      malloc_trim(0);
    };
    pass();
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (true) {
      std::this_thread::sleep_until(next);
      pass();
      // A fixed ticker: a late pass is followed at once, missed ticks are dropped.
      next += std::chrono::seconds(45);
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
    }
  }).detach();

  if (miner) LogLine("Mining modu aktif - Blok üretimi otomatik başlatıldı");
  LogLine("=========================================");
  LogLine("VarnakChain başarıyla başlatıldı");
  Logf("Cüzdan Arayüzü: http://localhost:{}", walletPort);
  Logf("Blockchain API: http://localhost:{}", blockchainPort);
  Logf("Blockchain Adresi: {}", blockchainAddress);
  LogLine("=========================================");
  if (settings.openBrowser) {
    const uint16_t port = walletPort;
    std::thread([port] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      openURL(fmt::format("http://localhost:{}", port));
    }).detach();
  }

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  LogLastLineAndExit("Uygulama kapatılıyor...", 0);
}

}  // namespace varnak
