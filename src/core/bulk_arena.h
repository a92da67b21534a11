// Memory for objects made by the million in one go (the blocks and records of
// a chain being read) and freed one by one, at any time, on any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace varnak {

// Carves objects from 2 MiB regions of its own. Each region is asked of the
// kernel with huge pages where it has them and with its pages in place, so
// that reading a chain costs a fault per region, not one per 4 KiB page. A
// region goes back to the system when the last object carved from it is
// freed and the arena has moved past it (or is gone). One arena is used by
// one thread at a time; Free may be called from any thread, and objects may
// outlive the arena.
class BulkArena {
 public:
  static constexpr size_t kRegionBytes = size_t{2} << 20;
  // Larger objects are not carved; Allocate refuses them.
  static constexpr size_t kLargestObject = 4096;

  BulkArena() = default;
  ~BulkArena();
  BulkArena(const BulkArena&) = delete;
  BulkArena& operator=(const BulkArena&) = delete;

  // Aligned to 16 bytes; throws std::bad_alloc when no region can be had.
  void* Allocate(size_t bytes);
  static void Free(void* p);

  // Regions mapped and not yet returned, in this process.
  static size_t LiveRegions();
  // False under AddressSanitizer, where each object is an allocation of its
  // own so that reads past its end are still caught.
  static bool Carves();

 private:
  struct Region;
  static void Release(Region* region);

  Region* current_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// A standard allocator over an arena, for std::allocate_shared.
template <typename T>
class BulkAllocator {
 public:
  using value_type = T;
  explicit BulkAllocator(BulkArena* arena) : arena_(arena) {}
  template <typename U>
  BulkAllocator(const BulkAllocator<U>& other) : arena_(other.arena()) {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) { return static_cast<T*>(arena_->Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) { BulkArena::Free(p); }
  BulkArena* arena() const { return arena_; }

  template <typename U>
  bool operator==(const BulkAllocator<U>& other) const {
    return arena_ == other.arena();
  }

 private:
  BulkArena* arena_;
};

}  // namespace varnak
