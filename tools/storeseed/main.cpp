// storeseed: writes a host's own entries into the state store, and removes a
// node's vdisk, in the layout and with the lock files of the product's other
// components, for the demo and the tests. Each kind of change is a
// subcommand.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "attributes.hpp"
#include "datastore_seed.hpp"
#include "node_seed.hpp"
#include "store_files.hpp"
#include "vdisk_removal.hpp"
#include "vdisk_seed.hpp"

namespace {

using namespace storeseed;
using Args = std::vector<std::string>;

// Values used when no global option precedes the subcommand.
struct Globals {
  std::string work = "/velmora/DB";
  int lock_timeout_ms = 5000;
};

// Splits "--key VALUE" pairs: the known attributes go to `values`, every
// other option to `other` (which returns false for an unknown one).
template <typename Other>
void parse_options(const Args& args, size_t from, const std::vector<AttrSpec>& specs,
                   std::map<std::string, std::string>& values, Other other) {
  // `from` skips the positional arguments the caller has already read.
  for (size_t i = from; i < args.size(); i++) {
    const std::string& opt = args[i];
    if (opt.rfind("--", 0) != 0) throw UsageError("unexpected argument: " + opt);
    std::string key = opt.substr(2);
    // Options starting with "no-" are offered first without a value, marked by a null pointer. If
    // `other` declines, the option is treated like one that takes a value, and ends as an unknown
    // option unless something accepts it there.
    if (key.find("no-") == 0 && other(key, nullptr)) continue;
    if (i + 1 >= args.size()) throw UsageError(opt + " needs a value");
    // Takes the next argument whatever it looks like, so a value may itself start with "--".
    const std::string& value = args[++i];
    // Attributes are looked up before `other` is asked, so an attribute hides a special option of
    // the same name. When an attribute is repeated, the last value wins.
    if (const AttrSpec* attr = find_spec(specs, key))
      values[key] = stored_value(*attr, value);
    else if (!other(key, &value))
      throw UsageError("unknown option: " + opt);
  }
}

// Every argument check comes before seed_node, so a bad command line leaves the store untouched.
// The other run functions keep the same order. A failed write arrives as an exception, which is
// why 0 is the only return value.
int run_node(const Args& args, const Globals& g) {
  if (args.empty()) throw UsageError("node: missing node id");
  NodeSeed seed;
  seed.id = node_id_text(args[0]);
  parse_options(args, 1, node_attributes(), seed.values,
                [&](const std::string& key, const std::string* value) {
                  if (key == "datastore" && value != nullptr) {
                    // An empty value is allowed here and means an empty datastoremember, but
                    // uuid_text would refuse it.
                    seed.datastore = value->empty() ? "" : uuid_text(*value);
                    return true;
                  }
                  if (key == "no-datastore" && value == nullptr) {
                    seed.leave_datastore = true;
                    return true;
                  }
                  return false;
                });
  // Tests whether the option was given, not its text, so an empty --datastore also conflicts with
  // --no-datastore.
  if (seed.datastore && seed.leave_datastore)
    throw UsageError("--datastore and --no-datastore exclude each other");
  seed_node(g.work, seed, g.lock_timeout_ms);
  return 0;
}

int run_datastore(const Args& args, const Globals& g) {
  if (args.empty()) throw UsageError("datastore: missing uuid");
  DatastoreSeed seed;
  seed.uuid = uuid_text(args[0]);
  parse_options(args, 1, datastore_attributes(), seed.values,
                [&](const std::string& key, const std::string* value) {
                  if (key == "member" && value != nullptr) {
                    // Each --member adds one id. node_id_text normalizes it, so "07" and "7" name
                    // the same link.
                    seed.members.push_back(node_id_text(*value));
                    return true;
                  }
                  return false;
                });
  seed_datastore(g.work, seed, g.lock_timeout_ms);
  return 0;
}

int run_vdisk(const Args& args, const Globals& g) {
  if (args.empty()) throw UsageError("vdisk: missing uuid");
  VDiskSeed seed;
  seed.uuid = uuid_text(args[0]);
  bool no_frontends = false;
  // These two are not in vdisk_options, so parse_options passes them to the lambda. The specs
  // exist only to reuse the checks of stored_value; the limit of 0 has no effect on an address.
  const AttrSpec transaction = {"transaction-id", Kind::kUnsigned, 32, std::nullopt};
  const AttrSpec frontend = {"frontend", Kind::kAddress, 0, std::nullopt};
  parse_options(args, 1, vdisk_options(), seed.values,
                [&](const std::string& key, const std::string* value) {
                  // Only options starting with "no-" arrive without a value. Returning false for
                  // the others lets parse_options go on to report them.
                  if (value == nullptr) {
                    if (key == "no-frontends") no_frontends = true;
                    if (key == "no-transaction") seed.leave_transaction = true;
                    return key == "no-frontends" || key == "no-transaction";
                  }
                  if (key == "node") {
                    seed.node = node_id_text(*value);
                  } else if (key == "member") {
                    // The list is created at the first --member, which keeps "not given" apart
                    // from a list that is given. The frontends below work the same way.
                    if (!seed.members) seed.members.emplace();
                    seed.members->push_back(node_id_text(*value));
                  } else if (key == "frontend") {
                    if (!seed.frontends) seed.frontends.emplace();
                    seed.frontends->push_back(stored_value(frontend, *value));
                  } else if (key == "snapshot-of") {
                    seed.parent = uuid_text(*value);
                  } else if (key == "snaptime") {
                    seed.snaptime = snaptime_text(*value);
                  } else if (key == "transaction-id") {
                    seed.transaction_id = stored_value(transaction, *value);
                  } else {
                    return false;
                  }
                  return true;
                });
  // Options may come in any order, so required ones and combinations can be checked only after the
  // whole line is parsed.
  if (seed.node.empty()) throw UsageError("vdisk: missing --node");
  // The flag is held apart from the list until here; emptying the list during parsing would hide
  // the conflict when --no-frontends comes first.
  if (seed.frontends && no_frontends)
    throw UsageError("--frontend and --no-frontends exclude each other");
  // A list that is present but empty asks for no frontends. Leaving it absent would mean the
  // option was not given.
  if (no_frontends) seed.frontends.emplace();
  if (seed.transaction_id && seed.leave_transaction)
    throw UsageError("--transaction-id and --no-transaction exclude each other");
  if (seed.snaptime && !seed.parent) throw UsageError("--snaptime needs --snapshot-of");
  // A description would pass parsing as an ordinary attribute, so the conflict with --snapshot-of
  // has to be caught here.
  if (seed.parent && seed.values.count("description"))
    throw UsageError("a snapshot has no --description");
  seed_vdisk(g.work, seed, g.lock_timeout_ms);
  return 0;
}

// vdisk-remove takes no attribute options.
const std::vector<AttrSpec>& no_attributes() {
  static const std::vector<AttrSpec> none;
  return none;
}

int run_vdisk_remove(const Args& args, const Globals& g) {
  if (args.empty()) throw UsageError("vdisk-remove: missing uuid");
  VDiskRemoval removal;
  removal.uuid = uuid_text(args[0]);
  std::map<std::string, std::string> unused;
  // With no attributes to match, every option goes to the lambda and the map stays empty.
  parse_options(args, 1, no_attributes(), unused,
                [&](const std::string& key, const std::string* value) {
                  // Also declines a null value, so nothing dereferences it below.
                  if (key != "node" || value == nullptr) return false;
                  removal.node = node_id_text(*value);
                  return true;
                });
  if (removal.node.empty()) throw UsageError("vdisk-remove: missing --node");
  remove_vdisk(g.work, removal, g.lock_timeout_ms);
  return 0;
}

// One row ties a subcommand's name to its function and to its part of the help text.
struct Subcommand {
  const char* name;
  int (*run)(const Args& args, const Globals& g);
  const char* synopsis;
  // A function rather than the list itself, so a row does not depend on the list being built
  // before this table.
  const std::vector<AttrSpec>& (*attributes)();
  const char* extra;
};

// Both run and usage walk this table, so a new subcommand needs only a row here. The descriptions
// in `extra` start in the column that describe pads to, two blanks plus 26; the two must change
// together.
const Subcommand kSubcommands[] = {
    {"node", run_node, "node ID [--ATTRIBUTE VALUE]... [--datastore UUID | --no-datastore]",
     node_attributes,
     "  --datastore UUID          write datastoremember (an empty UUID writes an empty one)\n"
     "  --no-datastore            remove datastoremember\n"},
    {"datastore", run_datastore, "datastore UUID [--ATTRIBUTE VALUE]... [--member ID]...",
     datastore_attributes, "  --member ID               link members/ID to ../../../Node/ID\n"},
    {"vdisk", run_vdisk,
     "vdisk UUID --node ID [--ATTRIBUTE VALUE]... [--member ID]... [--frontend ADDR]...\n"
     "             [--no-frontends] [--snapshot-of UUID [--snaptime T]]\n"
     "             [--transaction-id N | --no-transaction]",
     vdisk_options,
     "  --node ID                 the local member node whose record is written (required)\n"
     "  --member ID               the member list, in order (default: the node alone)\n"
     "  --frontend ADDR           the node's frontends, in order (default: none)\n"
     "  --no-frontends            empty the node's frontend list\n"
     "  --snapshot-of UUID        a snapshot of that vdisk: parent and snaptime, no description\n"
     "  --snaptime T              YY-MM-DD_HH.MM.SS (first default \"00-01-01_00.00.00\")\n"
     "  --transaction-id N        write transaction_id (not 0: inside a transaction)\n"
     "  --no-transaction          remove transaction_id\n"
     "The vdisk is written under /tmp/VDISK-UUID, then the node's vdisks/UUID link\n"
     "under /tmp/NODE-ID. highest_gen_count, unless given, is raised to the\n"
     "member's membership_gen_count.\n"},
    {"vdisk-remove", run_vdisk_remove, "vdisk-remove UUID --node ID", no_attributes,
     "  --node ID                 the local member node that leaves the vdisk (required)\n"
     "Under /tmp/VDISK-UUID the node's member record memberinfo/ID is removed, and\n"
     "the whole VDisk/UUID when no member record is left (links inside are removed,\n"
     "never followed); then the node's vdisks/UUID link under /tmp/NODE-ID. What\n"
     "is already gone is fine.\n"},
};

void usage(FILE* out) {
  fprintf(out, "usage: storeseed [-w DIR] [-t MS] SUBCOMMAND ...\n");
  for (const Subcommand& s : kSubcommands)
    fprintf(out, "       storeseed [-w DIR] [-t MS] %s\n", s.synopsis);
  fprintf(out,
          "\nWrites this host's own entries into the state store under DIR (vdisk-remove\n"
          "takes a node's vdisk away), with the store's lock files (/tmp/NODE-ID,\n"
          "/tmp/DS-UUID, /tmp/VDISK-UUID) held around the changes.\n"
          "Given attributes are written; missing attribute files get their first\n"
          "default; existing ones are left as they are.\n\n"
          "  -w, --work-directory DIR  the store (default /velmora/DB)\n"
          "  -t, --lock-timeout MS     wait this long for a held lock (default 5000)\n"
          "  -h, --help                this text\n");
  for (const Subcommand& s : kSubcommands) {
    // A subcommand without attributes has only special options, so its heading says options and
    // describe is left out.
    if (s.attributes().empty())
      fprintf(out, "\n%s options:\n%s", s.name, s.extra);
    else
      fprintf(out, "\n%s attributes:\n%s%s", s.name, describe(s.attributes()).c_str(), s.extra);
  }
  fprintf(out,
          "\nExit status: 0 written or removed, 1 failed while writing or removing, 2 bad\n"
          "command line.\n");
}

int run(const Args& args) {
  Globals g;
  size_t i = 0;
  // Global options end at the first argument without a leading "-". Anything after the
  // subcommand's name belongs to that subcommand, so -w placed there is not seen here.
  for (; i < args.size() && args[i].rfind("-", 0) == 0; i++) {
    const std::string& opt = args[i];
    // Handled before the check for a value, since help takes none. It returns at once, so later
    // arguments are not examined.
    if (opt == "-h" || opt == "--help") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= args.size()) throw UsageError(opt + " needs a value");
    if (opt == "-w" || opt == "--work-directory") {
      g.work = args[++i];
      if (g.work.empty()) throw UsageError("empty work directory");
    } else if (opt == "-t" || opt == "--lock-timeout") {
      // 31 bits allow at most 2147483647, the largest int, so stoi cannot overflow on the checked
      // text.
      AttrSpec ms = {"lock-timeout", Kind::kUnsigned, 31, std::nullopt};
      g.lock_timeout_ms = std::stoi(stored_value(ms, args[++i]));
    } else {
      throw UsageError("unknown option: " + opt);
    }
  }
  if (i == args.size()) throw UsageError("missing subcommand");
  // The subcommand gets only what follows its name: for "-w /tmp/db node 7", `i` stops at 2 and
  // run_node receives just "7".
  for (const Subcommand& s : kSubcommands)
    if (args[i] == s.name)
      return s.run(Args(args.begin() + static_cast<long>(i) + 1, args.end()), g);
  throw UsageError("unknown subcommand: " + args[i]);
}

}  // namespace

// Turns exceptions into the exit statuses the help text promises: 2 for a bad command line, with a
// hint at --help, and 1 for a failure while working on the store.
int main(int argc, char** argv) {
  try {
    // Drops the program name, so index 0 in run is the first real argument.
    return run(Args(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    fprintf(stderr, "storeseed: %s\nTry 'storeseed --help'.\n", e.what());
    return 2;
  } catch (const SeedError& e) {
    fprintf(stderr, "storeseed: %s\n", e.what());
    return 1;
  }
}
