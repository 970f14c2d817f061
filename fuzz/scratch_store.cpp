#include "scratch_store.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config.hpp"
#include "fuzz_support.hpp"
#include "misc.hpp"

namespace fuzz {
namespace {

// The mounts go with the process; the scratch area is removed at exit, and a
// mount point in it would keep it there.
std::string mounted_work, mounted_layers;
void unmount_at_exit() {
  if (!mounted_work.empty()) umount2(mounted_work.c_str(), MNT_DETACH);
  if (!mounted_layers.empty()) umount2(mounted_layers.c_str(), MNT_DETACH);
}

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "==fuzz== %s\n", what.c_str());
  abort();
}

}  // namespace

ScratchStore::ScratchStore(std::function<void()> seed)
    : seed_(std::move(seed)),
      work_(cfg_work_directory),
      layers_(scratch() + "/layers"),
      lower_(layers_ + "/lower"),
      upper_(layers_ + "/upper"),
      ovl_(layers_ + "/ovl") {
  if (work_ != scratch() + "/work") fail("the store must be at " + scratch() + "/work");
}

// A tmpfs of our own in a mount namespace of our own (the one private_tmp
// made, or a new one), so that nothing shows outside this process.
bool ScratchStore::mount_layers() {
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  if (mkdir(layers_.c_str(), 0755) != 0 ||
      mount("tmpfs", layers_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0755") != 0)
    return false;
  mounted_layers = layers_;
  atexit(unmount_at_exit);
  for (const std::string& dir : {lower_, upper_, ovl_})
    if (mkdir(dir.c_str(), 0755) != 0) fail("mkdir " + dir);
  return true;
}

bool ScratchStore::mount_overlay() {
  const std::string options = "lowerdir=" + lower_ + ",upperdir=" + upper_ + ",workdir=" + ovl_;
  if (mount("overlay", work_.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return false;
  mounted_work = work_;
  return true;
}

// The daemon makes its work directory at start.
void ScratchStore::reseed() {
  (void)rm_fr(work_.c_str());
  if (mkdir(work_.c_str(), 0755) != 0) fail("mkdir " + work_);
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
      if (mkdir(work_.c_str(), 0755) != 0) fail("mkdir " + work_);
      layered_ = mount_overlay();
      if (layered_) return;
    }
    fprintf(stderr,
            "==fuzz== no overlay store (needs root and overlayfs): the store is seeded again "
            "for every input\n");
  }
  if (!layered_) return reseed();
  if (umount2(work_.c_str(), 0) != 0) fail("umount " + work_);
  mounted_work.clear();
  (void)rm_fr(upper_.c_str());
  if (mkdir(upper_.c_str(), 0755) != 0) fail("mkdir " + upper_);
  if (!mount_overlay()) fail("mount overlay on " + work_);
}

}  // namespace fuzz
