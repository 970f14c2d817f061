/*
 * Turns the command line into one pellctl command and its exit status. pellctl_main parses the
 * arguments into Options; run finds the command in kCommands, refuses options that do not belong
 * to it, loads pelld's settings and branches on the command's Kind. The code after that uses the
 * cfg_ values, so loading has to come first. The read commands, check and metrics work on a
 * Context and a Store read once; the others hand over to their own modules. A wrong command line
 * is thrown as UsageError and ends in pellctl_main.
 */
#include "cli.hpp"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "config.hpp"
#include "config_check.hpp"
#include "control.hpp"
#include "daemon_settings.hpp"
#include "display.hpp"
#include "exposition.hpp"
#include "forget.hpp"
#include "json_output.hpp"
#include "local_nodes.hpp"
#include "status.hpp"
#include "store_metrics.hpp"
#include "store_reader.hpp"
#include "views.hpp"

namespace pellctl {

namespace {

// Carries a mistake in the command line up to pellctl_main, which prints it and returns
// kExitUsage.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Holds the options of every command together; parse does not know which belong where, and run
// refuses a mismatch.
struct Options {
  ConfigChoice config;
  bool json = false;
  bool help = false;
  std::optional<std::string> output;  // metrics -o
  bool force = false;                 // forget
  bool dry_run = false;               // forget
  std::string command;
  std::vector<std::string> args;
};

enum class Kind { kRead, kCheck, kMetrics, kStatus, kControl, kConfigCheck, kForget };

// What a read command takes from the store, what its JSON document holds and
// its table. The nodes are always read: every table shows their state.
struct Reading {
  bool datastores;
  bool vdisks;
  JsonParts parts;
  std::string (*view)(const Store& store, const Context& context);
  bool names_vdisks = false;  // takes vdisk uuids: only those are shown
};

// Gives datastores_view the signature Reading::view asks for; this table needs no context.
std::string datastores_table(const Store& store, const Context&) { return datastores_view(store); }

const Reading kNodesReading = {
    .datastores = false, .vdisks = false, .parts = {true, false, false}, .view = nodes_view};
const Reading kDatastoresReading = {
    .datastores = true, .vdisks = false, .parts = {false, true, false}, .view = datastores_table};
const Reading kVDisksReading = {.datastores = false,
                                .vdisks = true,
                                .parts = {false, false, true},
                                .view = vdisks_view,
                                .names_vdisks = true};
const Reading kShowReading = {.datastores = true, .vdisks = true, .parts = {}, .view = show_view};

// One row per command, for lookup and for the help texts. run dereferences reading for kRead and
// control for kControl, so a row of either kind has to set its field.
struct Command {
  const char* name;
  Kind kind;
  const char* synopsis;
  const char* help;
  const Reading* reading = nullptr;         // for Kind::kRead
  std::optional<ControlKind> control = {};  // for Kind::kControl: the request it sends
};

// The commands whose output --json turns into one document.
bool takes_json(Kind kind) {
  // Also decides whether command_usage shows --json.
  return kind == Kind::kRead || kind == Kind::kCheck || kind == Kind::kStatus;
}

// The row order is the order in the general help. Control rows pass nullptr for reading to reach
// the last field.
const Command kCommands[] = {
    {"nodes", Kind::kRead, "nodes",
     "One row per node in the store: id, address, version, node status, datastore,\n"
     "age of its last ping and its state: local (listed in the local nodes file),\n"
     "alive, silent (last ping missing or older than 3 x heartbeat_interval) or\n"
     "busy.\n",
     &kNodesReading},
    {"datastores", Kind::kRead, "datastores",
     "One row per datastore: uuid, name, replicas, stripes, sector size, member\n"
     "nodes and the number of its vdisks.\n",
     &kDatastoresReading},
    {"vdisks", Kind::kRead, "vdisks [UUID...]",
     "Every vdisk (or those named): uuid, name, sectors, highest_gen_count, snapshot\n"
     "parent or snapshots, datastore, and one row per member record: node id,\n"
     "membership_gen_count, seqno, status, frontends and the node's state; a node\n"
     "that is silent or unknown to the store is marked with \"!\".\n",
     &kVDisksReading},
    {"show", Kind::kRead, "show", "nodes, datastores and vdisks together.\n", &kShowReading},
    {"check", Kind::kCheck, "check",
     "Reads the whole store and prints one line per problem, then the count.\n"
     "Exit status 0 when clean, 1 when problems were found or an object stayed\n"
     "busy (locked by a live process), 2 when the store cannot be read at all.\n"
     "Nothing is repaired.\n"},
    {"metrics", Kind::kMetrics, "metrics [-o FILE]",
     "Writes the metrics in the Prometheus text format to standard output, or\n"
     "with -o to FILE, through a temporary file and a rename.\n"},
    {"status", Kind::kStatus, "status",
     "Whether the local pelld runs: whether its pid file is held and by which pid,\n"
     "whether the control port accepts, and, from the daemon's metrics file (the\n"
     "metrics_file setting), its version, start, last ping round and main counters;\n"
     "then the local nodes. A running daemon whose metrics file is older than 3 x\n"
     "its metrics_interval is not responding. Exit status 0 running, 1 not running\n"
     "but the pid file remains, 3 not running, 4 not responding.\n"},
    {"config-check", Kind::kConfigCheck, "config-check",
     "Checks what pelld would find wrong only once it runs: integer values with\n"
     "text after the number, the interface and its IPv4 address, the multicast\n"
     "groups, ctrl_address, the ports (free or held by the running pelld), the\n"
     "work directory, the local nodes and unicast hosts files, the local nodes'\n"
     "store entries, the fence-check program and the key file. One line per\n"
     "finding, \"error: \" or \"warning: \". Exit status 0 clean, 1 warnings only,\n"
     "2 errors (or a configuration pelld would refuse).\n"},
    {"forget", Kind::kForget, "forget [--force] [--dry-run] NODE...",
     "Removes the nodes from this host's store as pelld removes a departed member:\n"
     "their member records and links, their datastore membership, each vdisk and\n"
     "datastore once no member is left, and Node/<id>; under the store's locks. A\n"
     "local node is always refused; without --force so is a node whose last ping\n"
     "is within 3 x heartbeat_interval. When one node is refused none is\n"
     "forgotten. --dry-run lists what would go and changes nothing. A host still\n"
     "running announces its nodes again at its next ping.\n"},
    {"single-vdisk-ping", Kind::kControl, "single-vdisk-ping NODE VDISK",
     "Asks pelld to send a SINGLE_VDISK_PING of local node NODE for VDISK now.\n", nullptr,
     ControlKind::kSingleVDiskPing},
    {"ds-ping", Kind::kControl, "ds-ping NODE",
     "Asks pelld to send a DS_PING of local node NODE now.\n", nullptr, ControlKind::kDsPing},
    {"vdisk-deleted", Kind::kControl, "vdisk-deleted NODE VDISK",
     "Asks pelld to announce that local node NODE no longer holds VDISK.\n", nullptr,
     ControlKind::kVDiskDeleted},
};

const Command* find_command(const std::string& name) {
  // Names match in full, with no abbreviations; the pointer goes into the static table and stays
  // valid.
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

void usage(FILE* out) {
  fprintf(out, "usage: pellctl [-C config] [-w workdir] [--json] COMMAND [ARGS]\n");
  fprintf(out, "       pellctl --version | -h | --help | COMMAND -h\n\ncommands:\n");
  for (const Command& c : kCommands) fprintf(out, "  %s\n", c.synopsis);
  fprintf(out,
          "\n  -C FILE   pelld's configuration file (default %s)\n"
          "  -w DIR    the store (overrides work_directory)\n"
          "  --json    the read commands, check and status as one JSON document\n"
          "\nExit status: 0 done, 1 failed (check: problems found), 2 bad command line or\n"
          "configuration (check: store unreadable); status: 0 running, 1 not running but\n"
          "the pid file remains, 3 not running, 4 not responding.\n",
          opt_config.c_str());
}

void command_usage(const Command& c) {
  printf("usage: pellctl [-C config] [-w workdir]%s %s\n\n%s",
         takes_json(c.kind) ? " [--json]" : "", c.synopsis, c.help);
}

std::string next_value(const std::vector<std::string>& args, size_t& i) {
  // The next word is taken as it stands, even if it looks like an option: -o --json names a file
  // called --json. Raising i, the caller's loop index, keeps parse from reading the value again.
  if (i + 1 >= args.size()) throw UsageError("option " + args[i] + " needs a value");
  return args[++i];
}

// Options may come before or after the command.
Options parse(const std::vector<std::string>& args) {
  Options o;
  bool options_end = false;
  // One pass from left to right: in "vdisks --json abc" the first plain word becomes the command
  // and abc its argument. A repeated -C, -w or -o keeps its last value.
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" counts as a plain word, and so does everything after "--", which lets an argument
    // begin with a dash.
    if (options_end || a.empty() || a[0] != '-' || a == "-") {
      if (o.command.empty())
        o.command = a;
      else
        o.args.push_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (a == "-C") {
      o.config.file = next_value(args, i);
    } else if (a == "-w") {
      o.config.work = next_value(args, i);
      if (o.config.work->empty()) throw UsageError("-w needs a directory");
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "-o") {
      o.output = next_value(args, i);
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else {
      throw UsageError("unknown option " + printable(a));
    }
  }
  return o;
}

Context make_context() {
  Context c;
  // Taken once per context, so ages worked out from it share one moment.
  c.now = time(nullptr);
  c.heartbeat_interval = cfg_heartbeat_interval;
  std::string error;
  std::optional<std::set<std::string>> local = read_local_nodes(cfg_local_nodes, error);
  // An unreadable file is only a warning: local_nodes stays empty and the command goes on.
  if (local)
    c.local_nodes = std::move(*local);
  else
    fprintf(stderr, "pellctl: warning: local nodes file: %s; no node shows as local\n",
            printable(error).c_str());
  return c;
}

// Returns the store even when reading failed. The caller has to test state, since the exit status
// differs: check gives kExitUsage, metrics and the read commands kExitFailed.
Store read_or_complain(const ReadOptions& options) {
  Store store = read_store(cfg_work_directory, options);
  if (store.state != FileState::kOk)
    fprintf(stderr, "pellctl: cannot read the store: %s\n", printable(store.error).c_str());
  return store;
}

int run_read(const Options& o, const Reading& reading) {
  ReadOptions ro;
  // Asks only for what this command's Reading names, not for the whole store.
  ro.whole = false;
  ro.datastores = reading.datastores;
  ro.vdisks = reading.vdisks;
  // Arguments are judged before the store is read, so a malformed uuid is reported without waiting
  // for it.
  if (!reading.names_vdisks && !o.args.empty()) throw UsageError(o.command + " takes no arguments");
  for (const std::string& uuid : o.args)
    if (!valid_uuid_name(uuid)) throw UsageError("not a vdisk uuid: " + printable(uuid));
  ro.only_vdisks = o.args;
  Context context = make_context();
  Store store = read_or_complain(ro);
  if (store.state != FileState::kOk) return kExitFailed;
  int status = kExitOk;
  size_t found = 0;
  // Every uuid missing from the store gets its own line and sets the failure status, but does not
  // stop the others: with two named and one found, the output still follows and the exit status is
  // kExitFailed.
  for (const std::string& uuid : o.args) {
    if (find_vdisk(store, uuid) == nullptr) {
      fprintf(stderr, "pellctl: no vdisk %s in the store\n", uuid.c_str());
      status = kExitFailed;
    } else {
      found++;
    }
  }
  // Named vdisks of which the store holds none: no table, only the errors.
  if (!o.json && !o.args.empty() && found == 0) return status;
  // With --json a document is printed even when no named vdisk was found, so a program reading
  // standard output still gets JSON.
  const std::string out =
      o.json ? json_document(store, context, reading.parts) : reading.view(store, context);
  fputs(out.c_str(), stdout);
  return status;
}

// The whole store, read and checked.
struct CheckedStore {
  Context context;
  Store store;
  CheckResult result;
};

// For a command that takes no arguments. Checked only when the store's state
// is kOk; otherwise a message has said why it could not be read.
CheckedStore read_and_check(const Options& o) {
  if (!o.args.empty()) throw UsageError(o.command + " takes no arguments");
  CheckedStore checked;
  checked.context = make_context();
  // Takes ReadOptions as they default, without the narrowing run_read does: links can be compared
  // only when both ends were read.
  checked.store = read_or_complain({});
  if (checked.store.state == FileState::kOk)
    checked.result = check_store(checked.store, checked.context.local_nodes);
  return checked;
}

int run_check(const Options& o) {
  const CheckedStore checked = read_and_check(o);
  // Kept apart from kExitFailed, which tells a script that the store was read and had problems or
  // busy objects.
  if (checked.store.state != FileState::kOk) return kExitUsage;
  const Store& store = checked.store;
  const CheckResult& result = checked.result;
  if (o.json) {
    nlohmann::json doc;
    doc["work_directory"] = store.work;
    doc["problems"] = result.problems;
    doc["count"] = result.problems.size();
    doc["busy"] = result.busy;
    // The replace handler turns bytes that are not valid UTF-8 into U+FFFD. By default dump would
    // throw, and pellctl_main catches only UsageError.
    fputs((doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(),
          stdout);
  } else {
    for (const std::string& p : result.problems) printf("%s\n", p.c_str());
    // Gives "0 problems", "1 problem", "2 problems"; the busy count is added only when above 0.
    printf("%zu problem%s", result.problems.size(), result.problems.size() == 1 ? "" : "s");
    if (result.busy > 0)
      printf(" (%zu busy object%s not checked)", result.busy, result.busy == 1 ? "" : "s");
    printf("\n");
  }
  // An object that stayed busy was not checked: the store is not known good.
  return result.problems.empty() && result.busy == 0 ? kExitOk : kExitFailed;
}

int run_metrics(const Options& o) {
  const CheckedStore checked = read_and_check(o);
  if (checked.store.state != FileState::kOk) return kExitFailed;
  // Problems and busy objects go out as figures and leave the exit status alone; an unreadable
  // store or a failed write is what makes this command fail.
  std::string text = metrics_text(checked.store, checked.context, checked.result.problems.size(),
                                  checked.result.busy);
  if (!o.output) {
    fputs(text.c_str(), stdout);
    return kExitOk;
  }
  std::string error;
  if (!write_textfile(*o.output, text, true, error)) {
    fprintf(stderr, "pellctl: %s\n", printable(error).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int run_status(const Options& o) {
  if (!o.args.empty()) throw UsageError(o.command + " takes no arguments");
  const DaemonStatus status = probe_daemon();
  fputs((o.json ? status_json(status) : status_text(status)).c_str(), stdout);
  // The exit status comes from status_exit, since this command has codes of its own, up to 4.
  return status_exit(status);
}

int run_config_check(const Options& o) {
  if (!o.args.empty()) throw UsageError(o.command + " takes no arguments");
  const std::vector<Finding> findings = check_configuration();
  for (const Finding& f : findings)
    printf("%s: %s\n", f.error ? "error" : "warning", f.text.c_str());
  return findings_status(findings);
}

int run_control(const Options& o, ControlKind kind) {
  ControlRequest request;
  request.kind = kind;
  // A DS_PING takes a node alone; the other two kinds also name a vdisk, which the same number
  // decides below.
  const size_t want = kind == ControlKind::kDsPing ? 1 : 2;
  if (o.args.size() != want)
    throw UsageError(o.command + " takes " + (want == 1 ? "NODE" : "NODE VDISK"));
  request.node = o.args[0];
  if (!valid_node_argument(request.node))
    throw UsageError("NODE must be a decimal node id (1 to 4294967295, no leading zeros): " +
                     printable(request.node));
  if (want == 2) {
    request.vdisk = o.args[1];
    if (!valid_vdisk_argument(request.vdisk))
      throw UsageError("VDISK must be a uuid of 1 to 14 printable characters, no blank or \"/\": " +
                       printable(request.vdisk));
  }
  std::string error;
  // Neither an unreadable local nodes file nor a node missing from it stops the request: both only
  // warn, and the line is sent all the same.
  std::optional<std::set<std::string>> local = read_local_nodes(cfg_local_nodes, error);
  if (!local)
    fprintf(stderr, "pellctl: warning: cannot check the local nodes file: %s\n",
            printable(error).c_str());
  else if (local->count(request.node) == 0)
    fprintf(stderr,
            "pellctl: warning: node %s is not listed in %s: pelld will ignore the command\n",
            request.node.c_str(), printable(cfg_local_nodes).c_str());
  if (!send_control_line(cfg_ctrl_address, cfg_ctrl_port, control_line(request), error)) {
    fprintf(stderr, "pellctl: %s\n", printable(error).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// The settings are released on every way out.
struct SettingsGuard {
  SettingsGuard() = default;
  ~SettingsGuard() { unload_settings(); }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;
};

// The checks come in order of what they need: command name, help, options, then the settings. A
// misplaced option is thus reported even when the configuration cannot be loaded.
int run(const Options& o) {
  const Command* c = find_command(o.command);
  if (c == nullptr) throw UsageError("unknown command " + printable(o.command));
  // Stands before the option checks and the settings, so COMMAND -h works with a broken
  // configuration and passes over misplaced options such as --force.
  if (o.help) {
    command_usage(*c);
    return kExitOk;
  }
  if (o.json && !takes_json(c->kind)) throw UsageError("--json does not apply to " + o.command);
  if (o.output && c->kind != Kind::kMetrics) throw UsageError("-o applies to metrics only");
  if ((o.force || o.dry_run) && c->kind != Kind::kForget)
    throw UsageError("--force and --dry-run apply to forget only");
  // Every NODE is checked before any work starts, so one malformed id among several stops the
  // whole command.
  if (c->kind == Kind::kForget) {
    if (o.args.empty()) throw UsageError("forget takes NODE...");
    for (const std::string& node : o.args)
      if (!valid_node_name(node))
        throw UsageError("NODE must be a decimal node id (1 to 4294967295, no leading zeros): " +
                         printable(node));
  }
  // Created before load_settings is called, so unload_settings also runs when loading fails or a
  // UsageError passes through.
  SettingsGuard settings;
  std::string error;
  if (!load_settings(o.config, error)) {
    // The daemon's own line for the same file.
    fputs(error.c_str(), stderr);
    return kExitUsage;
  }
  switch (c->kind) {
    case Kind::kRead:
      // Each kRead row of kCommands sets reading, so the pointer is not null here.
      return run_read(o, *c->reading);
    case Kind::kCheck:
      return run_check(o);
    case Kind::kMetrics:
      return run_metrics(o);
    case Kind::kStatus:
      return run_status(o);
    case Kind::kConfigCheck:
      return run_config_check(o);
    case Kind::kForget:
      return forget_command(o.args, o.force, o.dry_run);
    // Leaves the switch for run_control below; the other kinds have returned by then, so control
    // holds a value there.
    case Kind::kControl:
      break;
  }
  return run_control(o, *c->control);
}

}  // namespace

int pellctl_main(int argc, char** argv) {
  // Skips argv[0], so argc must be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // Counts only as the sole argument; parse does not know --version as an option.
    if (args.size() == 1 && args[0] == "--version") {
      printf("pellctl %s\n", PELLCTL_VERSION);
      return kExitOk;
    }
    Options o = parse(args);
    // Without a command -h prints the general help; with one, run prints that command's own.
    if (o.command.empty()) {
      if (o.help) {
        usage(stdout);
        return kExitOk;
      }
      throw UsageError("missing command");
    }
    return run(o);
  } catch (const UsageError& e) {
    fprintf(stderr, "pellctl: %s (see 'pellctl --help')\n", e.what());
    return kExitUsage;
  }
}

}  // namespace pellctl
