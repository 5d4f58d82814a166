// slab.h: objects of one type made in blocks instead of one allocation
// each.
//
// A registry keeps its variables until var_deinit, so its cells and index
// entries are made by the million at start-up and seldom given back. A slab
// makes them in blocks that double from a few objects up to a fixed size,
// so a small registry stays small and a large one costs one allocation per
// block and no header per object; a block reserved for a known number of
// objects is made whole at once. An object given back is destroyed at once
// and its place is reused by the next one made. Clearing frees the blocks;
// the owner gives back every object it made first, as only it knows which
// places are in use, unless its type needs no destructor. One owner uses a slab at a time (the
// registry holds its data lock).
#ifndef VAR_MODEL_SLAB_H_
#define VAR_MODEL_SLAB_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

template <typename T>
class Slab {
 public:
  Slab() = default;
  Slab(const Slab &) = delete;
  Slab &operator=(const Slab &) = delete;
  ~Slab() = default;

  // A new object built from the arguments, or null when memory ran out.
  template <typename... Args>
  T *New(Args &&...args) {
    Place *place = free_;
    if (place != nullptr) {
      free_ = place->next_free;
    } else {
      place = NextPlace();
      if (place == nullptr) return nullptr;
    }
    return new (place->storage) T(std::forward<Args>(args)...);
  }

  // Destroys an object made here; its place is reused.
  void Delete(T *object) {
    if (object == nullptr) return;
    Place *place = PlaceOf(object);
    object->~T();
    place->next_free = free_;
    free_ = place;
  }

  // Makes room for this many more objects in one block, when the free
  // places and the current block hold fewer, so that a known number of
  // objects (the records of a file) costs one allocation. False when
  // memory ran out; each New then still makes its own room.
  bool Reserve(size_t count) {
    if (free_ != nullptr || count == 0) return true;
    if (!blocks_.empty() && blocks_.back().size - blocks_.back().used >= count) return true;
    return AddBlock(count);
  }

  // The bytes of the places that New will hand out next from the current
  // block, in that order; none while given-back places come first. A
  // caller that reserved room for many objects may have it brought into
  // use ahead of them (platform/memory_prefault.h).
  std::pair<void *, size_t> SpareRoom() const {
    if (free_ != nullptr || blocks_.empty()) return {nullptr, 0};
    const Block &block = blocks_.back();
    return {&block.places[block.used], (block.size - block.used) * sizeof(Place)};
  }

  // Frees every block, once every object made here was given back (or
  // needs no destructor).
  void Clear() {
    blocks_.clear();
    free_ = nullptr;
  }

 private:
  static constexpr size_t kFirstBlock = 16;
  static constexpr size_t kLargestBlock = 4096;

  // An object's storage while it lives, the free list's link after.
  union Place {
    alignas(T) unsigned char storage[sizeof(T)];
    Place *next_free;
  };
  struct Block {
    std::unique_ptr<Place[]> places;
    size_t size;
    size_t used;
  };

  static Place *PlaceOf(T *object) {
    static_assert(offsetof(Place, storage) == 0, "an object lies at the start of its place");
    return reinterpret_cast<Place *>(object);
  }

  bool AddBlock(size_t size) {
    try {
      blocks_.reserve(blocks_.size() + 1);
    } catch (const std::bad_alloc &) {
      return false;
    }
    Place *places = new (std::nothrow) Place[size];  // left unset: New builds in it
    if (places == nullptr) return false;
    blocks_.push_back(Block{std::unique_ptr<Place[]>(places), size, 0});
    return true;
  }

  Place *NextPlace() {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().size) {
      const size_t size =
          blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
      if (!AddBlock(size)) return nullptr;
    }
    Block &block = blocks_.back();
    return &block.places[block.used++];
  }

  std::vector<Block> blocks_;
  Place *free_ = nullptr;
};

#endif  // VAR_MODEL_SLAB_H_
