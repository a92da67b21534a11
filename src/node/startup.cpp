#include "node/startup.h"

#include <malloc.h>
#include <unistd.h>

#include <string>

#include "core/build_info.h"
#include "core/log.h"
#include "net/http_server.h"
#include "node/config.h"
#include "node/standalone_server.h"
#include "wallet/wallet_tool.h"

namespace varnak {
namespace {

void WriteStderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  // Each write makes progress or fails; a failure ends the loop.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Assembles and runs the node from the process settings; status 1 when
// assembly fails (the reason is already logged).
int RunNode(const Settings& settings) {
  auto server = StandaloneServer::NewStandaloneServer(NarrowPort(settings.walletPort),
                                                      NarrowPort(settings.blockchainPort), settings.minerMode, settings);
  if (!server) return 1;
  LogLine("VarnakChain başlatılıyor...");
  // Every idle connection holds a descriptor: take all the system allows.
  Logf("Açık dosya sınırı: {}", RaiseOpenFileLimit());
  return server->Run();
}

}  // namespace

int RunMain(int argc, char** argv) {
  // Request bodies of a megabyte and more come and go in bursts on many
  // threads. A fixed threshold keeps every such buffer in its own mapping,
  // returned to the system when freed; glibc's default raises the threshold
  // after the first free, and later buffers then stay in the threads' heaps.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Records of a body are small (a reward's is 128 bytes with its count), and
  // a refused body frees millions of them at once. glibc keeps freed chunks
  // of up to 128 bytes in "fast" lists that are never merged until a trim,
  // so their pages would stay resident; without the fast lists they merge as
  // they are freed and the heap shrinks back.
  mallopt(M_MXFAST, 0);
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "varnakchain";
  Settings settings;
  std::string error;
  switch (ParseFlags(argc, argv, &settings, &error)) {
    case ParseResult::kHelp:
      WriteStderr(Usage(program));
      return 0;
    case ParseResult::kError:
      WriteStderr(error + "\n" + Usage(program));
      return 2;
    case ParseResult::kOk:
      break;
  }

  if (settings.showVersion) {
    const std::string line = VersionLine("varnakchain") + "\n";
    // To stdout: packaging and scripts read it from there.
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
    return 0;
  }

  // The wallet tool is a one-shot run: no seed list, no fork overrides, no node.
  if (!settings.walletTool.empty()) return RunWalletTool(settings.walletTool);

  // An empty value keeps the built-in seed list.
  ApplyDNSSeedsSetting(settings.dnsSeeds);

  // Before the chain is loaded, so its game state is rebuilt under these heights.
  ApplyForkHeightsFromEnv();

  return RunNode(settings);
}

}  // namespace varnak
