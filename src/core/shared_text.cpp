#include "core/shared_text.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace varnak {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > std::numeric_limits<uint32_t>::max() - sizeof(Rep)) throw std::bad_alloc();
  void* memory = std::malloc(sizeof(Rep) + text.size());
  if (memory == nullptr) throw std::bad_alloc();
  Rep* rep = new (memory) Rep{};
  rep->refs.store(1, std::memory_order_relaxed);
  rep->size = static_cast<uint32_t>(text.size());
  std::memcpy(reinterpret_cast<char*>(rep + 1), text.data(), text.size());
  rep_ = rep;
}

SharedText& SharedText::operator=(std::string_view text) {
  if (text == view()) return *this;
  SharedText made = ShareText(text);
  std::swap(rep_, made.rep_);
  return *this;
}

void SharedText::release() noexcept {
  if (rep_ == nullptr) return;
  // The last holder frees the bytes; acquire so that it sees every other
  // holder's use of them finished.
  if (rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    std::free(rep_);
  }
  rep_ = nullptr;
}

namespace {

// Direct-mapped: a text's slot is chosen by a hash of its bytes, and a new
// text takes its slot's place.
constexpr size_t kSlots = 64;

size_t slotOf(std::string_view text) {
  // FNV-1a: the texts are short and the table small.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h ^ (h >> 32)) % kSlots;
}

}  // namespace

SharedText ShareText(std::string_view text) {
  if (text.empty()) return SharedText();
  if (text.size() > kShareableBytes) return SharedText(text);
  thread_local std::array<SharedText, kSlots> recent;
  SharedText& slot = recent[slotOf(text)];
  if (slot.view() != text) slot = SharedText(text);
  return slot;
}

}  // namespace varnak
