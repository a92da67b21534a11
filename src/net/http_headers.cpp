/*
 * Stores header fields in a flat list that lookups scan from the front, so the first field added
 * under a name is the one Get returns.
 */
#include "net/http_headers.h"

#include <algorithm>

#include "core/json_reader.h"  // EqualFoldAscii

namespace varnak {

// An absent name and an empty value look the same here; Has tells them apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (EqualFoldAscii(entry.first, name)) return true;
  }
  return false;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

// The new field goes to the end, not to the old position. The arguments must not view this name's
// stored fields, which Del destroys before Add copies.
void HttpHeaders::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& entry) { return EqualFoldAscii(entry.first, name); });
}

}  // namespace varnak
