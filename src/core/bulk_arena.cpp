#include "core/bulk_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace varnak {

// The head of a region: how many objects carved from it are alive, plus one
// while an arena still carves from it. Objects find it by rounding their
// address down to the region's size.
struct BulkArena::Region {
  std::atomic<size_t> live{1};
};

namespace {

std::atomic<size_t> liveRegions{0};

constexpr size_t kHead = 64;  // the region's head, keeping objects 16-aligned
static_assert(sizeof(std::atomic<size_t>) <= kHead);

void* MapRegion() {
  constexpr size_t size = BulkArena::kRegionBytes;
  // Twice the size, then the ends cut off, for a region aligned to its size.
  void* p = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + size - 1) & ~(uintptr_t{size} - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const uintptr_t tail = start + 2 * size - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* region = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(region, size, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  // The pages now, in one call, rather than a fault each as they are first
  // written; a kernel without the advice leaves them to the faults.
  ::madvise(region, size, MADV_POPULATE_WRITE);
#endif
  return region;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define VARNAK_BULK_ARENA_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNAK_BULK_ARENA_OFF 1
#endif
#endif

#ifdef VARNAK_BULK_ARENA_OFF
bool BulkArena::Carves() { return false; }
BulkArena::~BulkArena() = default;
void* BulkArena::Allocate(size_t bytes) { return ::operator new(bytes); }
void BulkArena::Free(void* p) { ::operator delete(p); }
void BulkArena::Release(Region*) {}
#else
bool BulkArena::Carves() { return true; }

BulkArena::~BulkArena() {
  if (current_ != nullptr) Release(current_);
}

void* BulkArena::Allocate(size_t bytes) {
  bytes = (bytes + 15) & ~size_t{15};
  if (bytes == 0 || bytes > kLargestObject) throw std::bad_alloc();
  if (current_ == nullptr || static_cast<size_t>(end_ - next_) < bytes) {
    void* fresh = MapRegion();
    if (fresh == nullptr) throw std::bad_alloc();
    liveRegions.fetch_add(1, std::memory_order_relaxed);
    if (current_ != nullptr) Release(current_);
    current_ = new (fresh) Region;
    next_ = static_cast<char*>(fresh) + kHead;
    end_ = static_cast<char*>(fresh) + kRegionBytes;
  }
  current_->live.fetch_add(1, std::memory_order_relaxed);
  void* p = next_;
  next_ += bytes;
  return p;
}

void BulkArena::Free(void* p) {
  if (p == nullptr) return;
  const auto at = reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kRegionBytes} - 1);
  Release(reinterpret_cast<Region*>(at));
}

void BulkArena::Release(Region* region) {
  if (region->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  region->~Region();
  ::munmap(region, kRegionBytes);
  liveRegions.fetch_sub(1, std::memory_order_relaxed);
}
#endif

size_t BulkArena::LiveRegions() { return liveRegions.load(std::memory_order_relaxed); }

}  // namespace varnak
