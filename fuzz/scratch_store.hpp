#pragma once

// The store a daemon harness works on, at cfg_work_directory, made by a seed
// and put back to exactly that before every input: an input's result never
// depends on the inputs before it, so a finding reproduces from its file.
//
// As root the seeded tree is made once, on a tmpfs of its own, and kept as
// the lower layer of an overlay mounted at the work directory. An input's
// changes land in the upper layer only; putting the store back unmounts the
// overlay, empties that layer and mounts it again, which undoes only what
// the input changed. Without root, or where overlayfs is missing, the store
// is removed and seeded again before every input, as fast as the disk lets
// it (a line on stderr says so).

#include <functional>
#include <string>

namespace fuzz {

class ScratchStore {
 public:
  // `seed` writes the store at cfg_work_directory, which must be a
  // directory under scratch() named "work".
  explicit ScratchStore(std::function<void()> seed);
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  // Before each input: the seeded store, nothing else, at the work directory.
  void prepare();
  // Whether the store sits on an overlay (false: seeded for every input).
  bool layered() const { return layered_; }

 private:
  bool mount_layers();
  bool mount_overlay();
  void reseed();

  std::function<void()> seed_;
  std::string work_, layers_, lower_, upper_, ovl_;
  bool layered_ = false;
  bool ready_ = false;
};

}  // namespace fuzz
