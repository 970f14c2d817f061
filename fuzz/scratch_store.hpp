#pragma once

// The store a daemon harness works on, made by a seed and put back to exactly
// that before every input: an input's result never depends on the inputs
// before it, so a finding reproduces from its file.
//
// As root the seeded tree is made once, on a tmpfs of its own, and kept as
// the lower layer of an overlay mounted at the work directory: an input's
// changes land in the overlay's upper layer only. Putting the store back
// mounts a fresh overlay over the last one, which hides what the input
// changed. The overlays and their upper layers live in a tmpfs "box" that is
// dropped with one lazy unmount every few inputs: an unmount waits for the
// kernel's read-copy-update grace period, which cost more than an input.
// Without root, where overlayfs is missing, or where the overlay does not
// show every file on its own device (see mount_overlay), the store is
// removed and seeded again before every input, as fast as the disk lets it
// (a line on stderr says so).

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace fuzz {

class ScratchStore {
 public:
  // Points cfg_work_directory at the store's place under scratch();
  // `seed` writes the store at cfg_work_directory.
  explicit ScratchStore(std::function<void()> seed);
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  // Before each input: the seeded store, nothing else, at the work directory.
  void prepare();
  // Whether the store sits on an overlay (false: seeded for every input).
  bool layered() const { return layered_; }
  // Where the seeded store lies untouched (layered only).
  const std::string& seeded() const { return lower_; }
  // What changed since prepare(), asked path by path. It keeps what it
  // learns of the upper layer's directories, so it lives for one look at
  // the store (and frees all it took before the input ends).
  class Changes {
   public:
    explicit Changes(const ScratchStore& store) : store_(store) {}
    // Whether nothing at or under `relative` (to the work directory)
    // changed: the overlay's upper layer holds nothing there and no
    // directory above it was made anew. Always false when not layered.
    // Safe to ask from several threads.
    bool unchanged(const std::string& relative) const;

   private:
    bool made_anew(const std::string& dir) const;

    const ScratchStore& store_;
    mutable std::map<std::string, bool> made_anew_;  // directories asked about
    mutable std::mutex mutex_;
  };
  // The one entry the store puts at the top of scratch().
  static constexpr const char* kTopEntry = "layers";

 private:
  bool mount_layers();
  void open_box();
  bool mount_overlay();
  void reseed();

  std::function<void()> seed_;
  std::string layers_, lower_, box_, work_;
  std::string upper_;  // the upper layer of the overlay on top
  bool layered_ = false;
  bool ready_ = false;
  unsigned stacked_ = 0;  // overlays in the box
};

}  // namespace fuzz
