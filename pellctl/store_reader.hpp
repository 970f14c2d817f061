#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model.hpp"
#include "reader_lock.hpp"

namespace pellctl {

struct ReadOptions {
  bool nodes = true;
  bool datastores = true;
  bool vdisks = true;
  // When not empty: only these vdisks (those the store does not hold are
  // left out).
  std::vector<std::string> only_vdisks;
  int lock_timeout_ms = kReaderLockTimeoutMs;
  // Every file of the layout (check); otherwise only what the views show.
  bool whole = true;
  // When set: what `unchanged(path)` says is as it was when `*earlier` was
  // read is taken from there instead of being read again (for a reader that
  // knows what changed since, such as a harness on an overlay). It is asked
  // of a top directory's listing ("VDisk"), of an object ("VDisk/<uuid>")
  // and, for an object that changed, of each of its files, links and lists
  // ("VDisk/<uuid>/memberinfo/<node>/frontend"), paths relative to the work
  // directory; vdisks may be read on several threads at once.
  const Store* earlier = nullptr;
  std::function<bool(const std::string& path)> unchanged;
};

// Reads the store under `work`, each object under its own lock (vdisks on a
// few threads, each holding one lock at a time); an object whose lock cannot
// be had in time is marked busy and not read. Changes nothing in the store.
Store read_store(const std::string& work, const ReadOptions& options = {});

// The steps, for tests: one object from its open top directory.
NodeInfo read_node(int top_fd, const std::string& id, const ReadOptions& options);
DatastoreInfo read_datastore(int top_fd, const std::string& uuid, const ReadOptions& options);
VDiskInfo read_vdisk(int top_fd, const std::string& uuid, const ReadOptions& options);

}  // namespace pellctl
