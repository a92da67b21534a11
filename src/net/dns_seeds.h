// The process-wide list of DNS seed host names. Each name is expected to
// resolve to IPv4 addresses of nodes serving the node API at DNSSeedPort.
// The list is settled at start-up and only read afterwards, but the accessors
// lock anyway so a reader never sees a half-replaced list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnak {

// The built-in seed: the host of the default bootstrap service. It lies under
// the reserved ".invalid" domain, so a node left at its defaults contacts no
// outside host until the operator names real seeds.
inline constexpr std::string_view DEFAULT_DNS_SEED = "seed.varnakchain.invalid";

// The port at which every address of a DNS seed is assumed to serve the node API.
inline constexpr uint16_t DNSSeedPort = 5001;

// Replaces the seed list: each entry loses the white space around it, entries
// that are then empty are dropped, order is kept. Logs
// "DNS seed listesi ayarlandı: [a b]".
void SetDNSSeeds(const std::vector<std::string>& seeds);

// A copy of the current seed list.
std::vector<std::string> DNSSeeds();

// Leading and trailing white space removed (ASCII blanks and the Unicode
// White_Space code points, as a UTF-8 text).
std::string TrimSpace(std::string_view text);

}  // namespace varnak
