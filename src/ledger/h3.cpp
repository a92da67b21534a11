/*
 * Reads a cell's text as a 64-bit number and tests its bit fields from the top down, stopping at
 * the first that does not fit.
 */
#include "ledger/h3.h"

#include "core/hex.h"

namespace varnak {
namespace {
constexpr int kModeCell = 1;
constexpr int kBaseCellCount = 122;
constexpr int kMaxResolution = 15;
constexpr int kDigitUnused = 7;
}  // namespace

std::optional<uint64_t> ParseH3Index(std::string_view text) {
  // At most 16 digits of four bits each fit the 64-bit value, so the shifts below lose nothing.
  // With 15 digits the top four bits are 0.
  if (text.size() != 15 && text.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

bool IsValidH3Cell(std::string_view text, int wantedResolution) {
  const std::optional<uint64_t> parsed = ParseH3Index(text);
  if (!parsed) return false;
  const uint64_t h = *parsed;
  if ((h >> 63) != 0) return false;
  if (((h >> 59) & 0xF) != kModeCell) return false;
  if (((h >> 56) & 0x7) != 0) return false;
  // At resolution 9 a valid 15-digit text starts with "89": the 8 is the mode's lowest bit above
  // three zero bits, the 9 is the resolution.
  const int resolution = static_cast<int>((h >> 52) & 0xF);
  if (resolution != wantedResolution) return false;
  if (((h >> 45) & 0x7F) >= kBaseCellCount) return false;
  for (int k = 1; k <= kMaxResolution; ++k) {
    // Digit 1 sits at bit 42, digit 9 at bit 18 and digit 15 at bit 0. At resolution 9, digits 10
    // to 15 are 7, so the lowest 18 bits are all ones.
    const int digit = static_cast<int>((h >> (45 - 3 * k)) & 0x7);
    if (k <= resolution) {
      if (digit > 6) return false;
    } else if (digit != kDigitUnused) {
      return false;
    }
  }
  return true;
}

}  // namespace varnak
