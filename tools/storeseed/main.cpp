// storeseed: writes a host's own entries into the state store, in the layout
// and with the lock files of the product's other components, for the demo
// and the tests. Each kind of entry is a subcommand.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "attributes.hpp"
#include "datastore_seed.hpp"
#include "node_seed.hpp"
#include "store_files.hpp"

namespace {

using namespace storeseed;
using Args = std::vector<std::string>;

struct Globals {
  std::string work = "/velmora/DB";
  int lock_timeout_ms = 5000;
};

// Splits "--key VALUE" pairs: the known attributes go to `values`, every
// other option to `other` (which returns false for an unknown one).
template <typename Other>
void parse_options(const Args& args, size_t from, const std::vector<AttrSpec>& specs,
                   std::map<std::string, std::string>& values, Other other) {
  for (size_t i = from; i < args.size(); i++) {
    const std::string& opt = args[i];
    if (opt.rfind("--", 0) != 0) throw UsageError("unexpected argument: " + opt);
    std::string key = opt.substr(2);
    if (key.find("no-") == 0 && other(key, nullptr)) continue;
    if (i + 1 >= args.size()) throw UsageError(opt + " needs a value");
    const std::string& value = args[++i];
    if (const AttrSpec* spec = find_spec(specs, key))
      values[key] = stored_value(*spec, value);
    else if (!other(key, &value))
      throw UsageError("unknown option: " + opt);
  }
}

int run_node(const Args& args, const Globals& g) {
  if (args.empty()) throw UsageError("node: missing node id");
  NodeSeed seed;
  seed.id = node_id_text(args[0]);
  parse_options(args, 1, node_attributes(), seed.values,
                [&](const std::string& key, const std::string* value) {
                  if (key == "datastore" && value != nullptr) {
                    seed.datastore = value->empty() ? "" : uuid_text(*value);
                    return true;
                  }
                  if (key == "no-datastore" && value == nullptr) {
                    seed.leave_datastore = true;
                    return true;
                  }
                  return false;
                });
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
                    seed.members.push_back(node_id_text(*value));
                    return true;
                  }
                  return false;
                });
  seed_datastore(g.work, seed, g.lock_timeout_ms);
  return 0;
}

struct Subcommand {
  const char* name;
  int (*run)(const Args& args, const Globals& g);
  const char* synopsis;
  const std::vector<AttrSpec>& (*attributes)();
  const char* extra;
};

const Subcommand kSubcommands[] = {
    {"node", run_node, "node ID [--ATTRIBUTE VALUE]... [--datastore UUID | --no-datastore]",
     node_attributes,
     "  --datastore UUID          write datastoremember (an empty UUID writes an empty one)\n"
     "  --no-datastore            remove datastoremember\n"},
    {"datastore", run_datastore, "datastore UUID [--ATTRIBUTE VALUE]... [--member ID]...",
     datastore_attributes, "  --member ID               link members/ID to ../../../Node/ID\n"},
};

void usage(FILE* out) {
  fprintf(out, "usage: storeseed [-w DIR] [-t MS] SUBCOMMAND ...\n");
  for (const Subcommand& s : kSubcommands)
    fprintf(out, "       storeseed [-w DIR] [-t MS] %s\n", s.synopsis);
  fprintf(out,
          "\nWrites this host's own entries into the state store under DIR, with the\n"
          "store's lock file (/tmp/NODE-ID, /tmp/DS-UUID) held around the writes.\n"
          "Given attributes are written; missing attribute files get their first\n"
          "default; existing ones are left as they are.\n\n"
          "  -w, --work-directory DIR  the store (default /velmora/DB)\n"
          "  -t, --lock-timeout MS     wait this long for a held lock (default 5000)\n"
          "  -h, --help                this text\n");
  for (const Subcommand& s : kSubcommands)
    fprintf(out, "\n%s attributes:\n%s%s", s.name, describe(s.attributes()).c_str(), s.extra);
  fprintf(out, "\nExit status: 0 written, 1 failed while writing, 2 bad command line.\n");
}

int run(const Args& args) {
  Globals g;
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("-", 0) == 0; i++) {
    const std::string& opt = args[i];
    if (opt == "-h" || opt == "--help") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= args.size()) throw UsageError(opt + " needs a value");
    if (opt == "-w" || opt == "--work-directory") {
      g.work = args[++i];
      if (g.work.empty()) throw UsageError("empty work directory");
    } else if (opt == "-t" || opt == "--lock-timeout") {
      AttrSpec ms = {"lock-timeout", Kind::kUnsigned, 31, std::nullopt};
      g.lock_timeout_ms = std::stoi(stored_value(ms, args[++i]));
    } else {
      throw UsageError("unknown option: " + opt);
    }
  }
  if (i == args.size()) throw UsageError("missing subcommand");
  for (const Subcommand& s : kSubcommands)
    if (args[i] == s.name)
      return s.run(Args(args.begin() + static_cast<long>(i) + 1, args.end()), g);
  throw UsageError("unknown subcommand: " + args[i]);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(Args(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    fprintf(stderr, "storeseed: %s\nTry 'storeseed --help'.\n", e.what());
    return 2;
  } catch (const SeedError& e) {
    fprintf(stderr, "storeseed: %s\n", e.what());
    return 1;
  }
}
