// Header fields of requests and answers, kept in arrival order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnak {

// Header fields in arrival order. Names compare without regard to ASCII letter
// case; a name may carry several values.
class HttpHeaders {
 public:
  // The first value of name, or the empty text when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace varnak
