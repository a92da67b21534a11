// Peer addresses from strangers: the list a peer answers on "/peers", the
// bootstrap service's list, and the announcement a node posts to "/peers".
// The registry runs with its network replaced: every probe succeeds, nothing
// resolves, and every HTTP answer carries the input as its body.
// Input: one selector byte, then the body.
#include <memory>
#include <string>

#include "core/json_reader.h"
#include "fuzz_support.h"
#include "net/p2p.h"
#include "node/node_api.h"

namespace {

using namespace varnak;

std::shared_ptr<P2PNetwork> Registry(const std::string& body) {
  P2PEnvironment env;
  env.net.interfaceAddresses = [] { return std::optional<std::vector<std::string>>(std::vector<std::string>{}); };
  env.net.hostName = [] { return std::optional<std::string>("fuzz-host"); };
  env.net.lookupHost = [](const std::string&) { return HostLookup{Status::Error("no such host"), {}}; };
  env.net.probe = [](const std::string&, uint16_t) { return true; };
  auto registry = P2PNetwork::NewP2PNetwork(5001, 20, "http://bootstrap.invalid:8000", env);
  registry->SetUseDNS(false);
  registry->SetHttpRequester([body](const std::string&, const std::string&, const std::string&) {
    return HttpReply{Status::Ok(), 200, body};
  });
  return registry;
}

void CheckRegistry(P2PNetwork& registry) {
  FUZZ_CHECK(registry.NodeCount() <= 20);
  for (const auto& address : registry.GetKnownPeers()) FUZZ_CHECK(address != registry.MyAddress());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto registry = Registry(body);
  switch (data[0] % 3) {
    case 0:  // peer exchange
      registry->AddNode("127.0.0.1:5002");
      registry->GetPeersFromNodes();
      break;
    case 1:  // bootstrap list, then registration
      (void)registry->ConnectToBootstrap();
      break;
    default: {  // an announcement through the node API
      NodeApiContext ctx;
      ctx.p2p = registry;
      const HttpHandler api = NewNodeApiHandler(ctx);
      HttpRequest post;
      post.method = "POST";
      post.target = post.path = post.rawPath = "/peers";
      post.body = body;
      const HttpResponse r = api(post);
      FUZZ_CHECK(r.status == 201 || r.status == 400);
      HttpRequest get = post;
      get.method = "GET";
      get.body.clear();
      const HttpResponse list = api(get);
      JsonValue v;
      FUZZ_CHECK(list.status == 200 && ParseJson(list.body, &v).ok() && v.type == JsonValue::Type::kArray);
      break;
    }
  }
  CheckRegistry(*registry);
  return 0;
}
