#pragma once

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
};

// Reads the store under `work`, each object under its own lock (vdisks on a
// few threads, each holding one lock at a time); an object whose lock cannot
// be had in time is marked busy and not read. Changes nothing in the store.
Store read_store(const std::string& work, const ReadOptions& options = {});

// One object from its open top directory, as read_store reads each.
NodeInfo read_node(int top_fd, const std::string& id, const ReadOptions& options);
DatastoreInfo read_datastore(int top_fd, const std::string& uuid, const ReadOptions& options);
VDiskInfo read_vdisk(int top_fd, const std::string& uuid, const ReadOptions& options);

}  // namespace pellctl
