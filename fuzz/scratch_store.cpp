#include "scratch_store.hpp"

#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "config.hpp"
#include "fuzz_support.hpp"
#include "misc.hpp"

namespace fuzz {
namespace {

// Overlays stacked on the work directory before the box is dropped: a path
// through the work directory passes each of them, so not many.
constexpr unsigned kOverlaysPerBox = 16;

// The mounts go with the process; the scratch area is removed at exit, and a
// mount point in it would keep it there. Detaching the tmpfs takes every
// mount inside it along.
std::string mounted_layers;
void unmount_at_exit() {
  if (!mounted_layers.empty()) umount2(mounted_layers.c_str(), MNT_DETACH);
}

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "==fuzz== %s\n", what.c_str());
  abort();
}

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) fail("mkdir " + path);
}

// Whether everything under `root` reports root's device, as on one file
// system (see mount_overlay). A kernel may mount an overlay without the
// option that gives it that, saying so only in its own log.
dev_t root_device;
bool on_one_device(const std::string& root) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return false;
  root_device = st.st_dev;
  return nftw(
             root.c_str(),
             [](const char*, const struct stat* entry, int, struct FTW*) {
               return entry->st_dev == root_device ? 0 : 1;
             },
             16, FTW_PHYS) == 0;
}

}  // namespace

ScratchStore::ScratchStore(std::function<void()> seed)
    : seed_(std::move(seed)),
      layers_(scratch() + "/" + kTopEntry),
      lower_(layers_ + "/lower"),
      box_(layers_ + "/box"),
      work_(box_ + "/work") {
  cfg_work_directory = work_;
}

// A tmpfs of our own in a mount namespace of our own (the one private_tmp
// made, or a new one), so that nothing shows outside this process.
bool ScratchStore::mount_layers() {
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  make_dir(layers_);
  if (mount("tmpfs", layers_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0755") != 0)
    return false;
  mounted_layers = layers_;
  atexit(unmount_at_exit);
  make_dir(lower_);
  make_dir(box_);
  return true;
}

// A fresh box: an empty tmpfs with the work directory in it.
void ScratchStore::open_box() {
  if (mount("tmpfs", box_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=128m,mode=0755") != 0)
    fail("mount tmpfs on " + box_);
  make_dir(work_);
  stacked_ = 0;
}

// One more overlay on the work directory, with an empty upper layer.
// "xino=on" gives every file the overlay's device number, as a single file
// system would: without it a file reports the device of the layer it lies
// in, and a walk that stays on one file system (the daemon's recursive
// removal) passes over it. "volatile" (where the kernel has it) spares the
// syncs of the upper layer: it is thrown away anyway.
bool ScratchStore::mount_overlay() {
  static const char* extras[] = {",xino=on,volatile", ",xino=on"};
  static size_t extra = 0;
  upper_ = box_ + "/upper" + std::to_string(stacked_);
  const std::string ovl = box_ + "/ovl" + std::to_string(stacked_);
  make_dir(upper_);
  make_dir(ovl);
  const std::string options = "lowerdir=" + lower_ + ",upperdir=" + upper_ + ",workdir=" + ovl;
  for (; extra < std::size(extras); extra++) {
    if (mount("overlay", work_.c_str(), "overlay", MS_NOSUID | MS_NODEV,
              (options + extras[extra]).c_str()) == 0) {
      stacked_++;
      return true;
    }
  }
  return false;
}

// Overlayfs copies a directory up before anything in it changes, and a
// removed entry leaves a whiteout: a change anywhere under a path shows as
// an entry at that path in the upper layer. A directory removed and made
// again is opaque there: nothing under it comes from the seeded store.
bool ScratchStore::Changes::unchanged(const std::string& relative) const {
  struct stat st;
  if (!store_.layered_ || lstat((store_.upper_ + "/" + relative).c_str(), &st) == 0 ||
      errno != ENOENT)
    return false;
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1))
    if (made_anew(relative.substr(0, slash))) return false;
  return true;
}

bool ScratchStore::Changes::made_anew(const std::string& dir) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto known = made_anew_.find(dir);
  if (known != made_anew_.end()) return known->second;
  char flag = 0;
  const bool opaque =
      lgetxattr((store_.upper_ + "/" + dir).c_str(), "trusted.overlay.opaque", &flag, 1) == 1 &&
      flag == 'y';
  made_anew_.emplace(dir, opaque);
  return opaque;
}

// The daemon makes its work directory at start.
void ScratchStore::reseed() {
  (void)rm_fr(work_.c_str());
  make_dir(work_);
  seed_();
}

void ScratchStore::prepare() {
  if (!ready_) {
    ready_ = true;
    if (mount_layers()) {
      // The seed writes where the work directory will be.
      cfg_work_directory = lower_;
      seed_();
      cfg_work_directory = work_;
      open_box();
      layered_ = mount_overlay();
      if (layered_ && on_one_device(work_)) return;
      if (layered_ && umount2(work_.c_str(), MNT_DETACH) != 0) fail("umount " + work_);
      layered_ = false;
    } else {
      (void)mkdir(layers_.c_str(), 0755);  // there already when its tmpfs failed
      make_dir(box_);
    }
    fprintf(stderr,
            "==fuzz== no overlay store (needs root and overlayfs with xino): the store is "
            "seeded again for every input\n");
  }
  if (!layered_) return reseed();
  if (stacked_ == kOverlaysPerBox) {
    if (umount2(box_.c_str(), MNT_DETACH) != 0) fail("umount " + box_);
    open_box();
  }
  if (!mount_overlay()) fail("mount overlay on " + work_);
}

}  // namespace fuzz
