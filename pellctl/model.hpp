#pragma once

// The store as one read of it found it: every node, datastore and vdisk with
// the state of each of its files, links and link directories, plus what the
// views derive from it (a node's state, the age of its last ping).

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "object_files.hpp"

namespace pellctl {

// An attribute file of the layout, and whether an object must have it.
enum class Need { kRequired, kOptional, kOrdinaryOnly, kSnapshotOnly };
struct LayoutAttr {
  AttrLayout layout;
  Need need;
  bool shown;  // read by the views too, not only by check
};
const std::vector<LayoutAttr>& node_layout();
const std::vector<LayoutAttr>& datastore_layout();
const std::vector<LayoutAttr>& vdisk_layout();
const std::vector<LayoutAttr>& member_layout();

using AttrMap = std::map<std::string, Attr>;

struct NodeInfo {
  std::string id;  // the directory's name
  bool busy = false;
  FileState dir = FileState::kOk;
  AttrMap attrs;
  Listing vdisks;
};

struct DatastoreInfo {
  std::string uuid;
  bool busy = false;
  FileState dir = FileState::kOk;
  AttrMap attrs;
  Listing members;
  Listing vdisks;
};

struct MemberRecord {
  std::string node;  // the directory's name
  AttrMap attrs;
  Link nodestatus;
};

struct VDiskInfo {
  std::string uuid;
  bool busy = false;
  FileState dir = FileState::kOk;
  AttrMap attrs;
  Listing memberinfo;                 // every entry of memberinfo/
  std::vector<MemberRecord> members;  // its directories
  Listing snapshots;
  Link datastore;
};

struct Store {
  std::string work;
  // kOk when the work directory could be read at all.
  FileState state = FileState::kOk;
  std::string error;  // why not
  // The three top directories; entries that are not directories stay here.
  Listing node_top, datastore_top, vdisk_top;
  std::vector<NodeInfo> nodes;            // in node_id_less order
  std::vector<DatastoreInfo> datastores;  // by uuid
  std::vector<VDiskInfo> vdisks;          // by uuid
};

// Node ids by number: valid ids have no leading zeros, so a shorter id is
// the smaller one and ids of one length compare as texts.
bool node_id_less(const std::string& a, const std::string& b);

// The value of an attribute that was read whole and in its format.
std::optional<std::string> text_of(const AttrMap& attrs, const std::string& name);
std::optional<unsigned long long> number_of(const AttrMap& attrs, const std::string& name);
// nullopt when the snapshot flag could not be read.
std::optional<bool> is_snapshot(const VDiskInfo& vdisk);
// Node ids of `membership`, in order (empty when unreadable).
std::vector<std::string> membership_of(const VDiskInfo& vdisk);
// The lines of a list attribute.
std::vector<std::string> lines_of(const std::string& content);

// Binary searches: the store keeps its objects in order.
const NodeInfo* find_node(const Store& store, const std::string& id);
const DatastoreInfo* find_datastore(const Store& store, const std::string& uuid);
const VDiskInfo* find_vdisk(const Store& store, const std::string& uuid);

// What the views need beyond the store.
struct Context {
  std::set<std::string> local_nodes;  // decimal ids from the local nodes file
  time_t now = 0;
  int heartbeat_interval = 30;
};

enum class NodeState { kLocal, kAlive, kSilent, kBusy, kUnknown };
// "local", "alive", "silent", "busy", "unknown".
const char* state_word(NodeState state);

// Seconds since the node's last ping, never below 0; nullopt without one.
std::optional<long long> ping_age(const NodeInfo& node, const Context& context);
// A listed local node is local; otherwise busy when it could not be read,
// silent when its last ping is missing or older than 3 heartbeat intervals,
// else alive.
NodeState node_state(const NodeInfo& node, const Context& context);
// The state of the node a member record names: kUnknown when the store
// holds no such node.
NodeState member_node_state(const Store& store, const std::string& id, const Context& context);

// Whether `text` may name a store object: a safe single path component of
// 1 to 14 printable, non-blank characters (`node`: a node id in decimal,
// 1 to 4294967295, without leading zeros).
bool valid_uuid_name(const std::string& text);
bool valid_node_name(const std::string& text);

}  // namespace pellctl
