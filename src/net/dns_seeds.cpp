#include "net/dns_seeds.h"

#include "core/log.h"
#include "core/mutex.h"

namespace varnak {
namespace {

// The seed list and its lock; the list is only touched through the two
// functions below, each under the lock.
Mutex seedMu;
std::vector<std::string>& SeedList() REQUIRES(seedMu) {
  static std::vector<std::string> seeds{std::string(DEFAULT_DNS_SEED)};
  return seeds;
}

// Length of the white-space code point that starts at text[i], or 0.
size_t SpaceAt(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  const size_t left = text.size() - i;
  if (b0 == 0xC2 && left >= 2) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NO-BREAK SPACE
    return 0;
  }
  if (left < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    if (b2 <= 0x8A) return 3;                             // U+2000..U+200A
    if (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;  // U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space code point that ends just before text[end], or 0.
size_t SpaceBefore(std::string_view text, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(text, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = SpaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t n = SpaceBefore(text.substr(0, end), end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

void SetDNSSeeds(const std::vector<std::string>& seeds) {
  std::vector<std::string> cleaned;
  cleaned.reserve(seeds.size());
  for (const auto& s : seeds) {
    std::string t = TrimSpace(s);
    if (!t.empty()) cleaned.push_back(std::move(t));
  }
  const std::string listed = ListText(cleaned);
  {
    MutexLock lock(&seedMu);
    SeedList() = std::move(cleaned);
  }
  Logf("DNS seed listesi ayarlandı: {}", listed);
}

std::vector<std::string> DNSSeeds() {
  MutexLock lock(&seedMu);
  return SeedList();
}

}  // namespace varnak
