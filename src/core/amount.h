// Amounts: every amount inside the system (values, fees, balances, rewards,
// the game pool) is a signed 64-bit count of base units. People read and type
// them as decimal VARNAK texts with at most eight decimals; these two functions
// are the only conversions between the forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace varnak {

inline constexpr int64_t UNITS_PER_VARNAK = 100'000'000;
// The most digits a text may carry after the decimal point.
inline constexpr int varnakDecimals = 8;
// The largest integer part ParseVARNAK accepts: INT64_MAX / 2 / UNITS_PER_VARNAK.
// With its eight fraction digits the largest parsed amount is
// 4,611,686,018,499,999,999 units, slightly above INT64_MAX / 2: two such
// amounts can still overflow when added, so every sum must be checked.
inline constexpr int64_t MAX_VARNAK_INTEGER_PART = INT64_MAX / 2 / UNITS_PER_VARNAK;

// What ParseVARNAK gives: the units, or 0 units and a failed status carrying
// one of the user-facing messages. Binds as `auto [units, status] = ...`.
struct ParsedAmount {
  int64_t units = 0;
  Status status;
  bool ok() const { return status.ok(); }
};

// Reads a typed amount: surrounding Unicode white space is ignored; then
// optional digits (one leading '+' allowed), optionally '.' and at most eight
// fraction digits. The first failing rule decides the message:
//   "boş tutar"                               nothing but white space
//   "negatif tutar geçersiz"                  text begins with '-'
//   "en fazla 8 ondalık hane desteklenir"     more than eight bytes after the point
//   "geçersiz tutar: <quoted trimmed text>"   integer or fraction part malformed
//   "tutar çok büyük"                         integer part above MAX_VARNAK_INTEGER_PART
// Zero ("0", "0.0", ".") is accepted; callers needing a positive amount check.
ParsedAmount ParseVARNAK(std::string_view text);

// Units as a VARNAK text: no grouping, no trailing fraction zeros or point,
// a leading '-' for negative amounts ("1.5", "0.00000001", "-0.5", "0").
std::string FormatVARNAK(int64_t units);

}  // namespace varnak
