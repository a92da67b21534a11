// An immutable text that the records naming it share: a chain of a million
// blocks names its miner's address in every reward, and each record holding
// a copy of its own cost more than the record itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace varnak {

// One pointer wide. Copies share the bytes (a reference count, safe to copy
// and destroy on any thread); an empty text holds nothing. Compares and
// reads as the std::string_view of its bytes.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string_view text);
  SharedText(const SharedText& o) noexcept : rep_(o.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText copy(o);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    std::swap(rep_, o.rep_);
    return *this;
  }
  // A text of its own (shared with the texts this thread made lately when
  // it equals one of them; see ShareText).
  SharedText& operator=(std::string_view text);
  SharedText& operator=(const std::string& text) { return *this = std::string_view(text); }
  SharedText& operator=(const char* text) { return *this = std::string_view(text); }
  ~SharedText() { release(); }

  std::string_view view() const { return rep_ ? std::string_view(rep_->bytes(), rep_->size) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  size_t size() const { return rep_ ? rep_->size : 0; }
  bool empty() const { return rep_ == nullptr; }
  // True when both hold the same bytes object (not merely equal bytes).
  bool SharesWith(const SharedText& o) const { return rep_ != nullptr && rep_ == o.rep_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.rep_ == b.rep_ || a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }

 private:
  struct Rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  };
  void release() noexcept;

  Rep* rep_ = nullptr;
};

// The text, shared with an equal one this thread made lately: each thread
// remembers the last short texts (up to kShareableBytes each) it made in a
// small table, so a text that recurs, such as a miner's address in every
// reward or the reward's sender, is held once. Longer texts are made on
// their own. Texts stay alive while the table or a record holds them.
inline constexpr size_t kShareableBytes = 64;
SharedText ShareText(std::string_view text);

}  // namespace varnak
