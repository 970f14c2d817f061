"""Runs the fault scenarios on hosts made by scripts/netfaults and prints their figures."""

import argparse
import collections
import os
import re
import signal
import sys
import threading
import time

from cluster import Cluster
from store_view import Owned, Tracker, actual, describe, differences
from workload import Workload

LOG_LEVEL = re.compile(rb"\b(error|warn): (.*)$")
# A PING that a host's own component outran: the node's vdisk was removed while the daemon
# waited for its lock to describe it. The daemon skips that node's PING for the round; the
# next round carries it. Counted apart: no network fault causes it.
SEND_RACE = re.compile(rb"error: send_pings\(\): PING from Node \d+ not sent due to VDisk \S+ error")
SEND_RACE_CAUSE = re.compile(rb"error: fd_openat\(\): openat\(\d+\): No such file or directory")
FENCE_CALL = re.compile(r"uuid=(\S+) member=(\S+)")


class Poller(threading.Thread):
    """Compares every store with what it must hold, every few tenths of a second."""

    def __init__(self, cluster, carried):
        super().__init__(daemon=True)
        self.cluster = cluster
        self.carried = carried  # keys per host already wrong when the scenario began
        self.trackers = {h.number: Tracker() for h in cluster.hosts}
        self.samples = []  # (time, wrong facts in all, {host: [keys]})
        self.halt = threading.Event()

    def poll(self):
        stores = self.cluster.stores()
        before = Owned(stores)
        held = {}
        unchecked = {}
        for h, (db, nodes) in stores.items():
            _, unchecked[h] = before.expected(h)
            held[h] = actual(db, set(nodes), unchecked[h])
        after = Owned(stores)
        now = time.monotonic()
        wrong = {}
        for h in stores:
            exp_before, _ = before.expected(h)
            exp_after, unchecked_after = after.expected(h)
            self.trackers[h].observe(now, exp_before, exp_after, held[h],
                                     unchecked[h] | unchecked_after)
            keys = set(differences(exp_before, held[h])) | set(differences(exp_after, held[h]))
            wrong[h] = sorted(keys - self.carried.get(h, set()))
            wrong[h] = [(k, describe(k, exp_after, held[h])) for k in wrong[h]]
        self.samples.append((now, sum(len(w) for w in wrong.values()), wrong))
        return wrong

    def run(self):
        while not self.halt.is_set():
            self.poll()
            time.sleep(0.25)

    def finish(self):
        self.halt.set()
        self.join()
        now = time.monotonic()
        for t in self.trackers.values():
            t.close(now)


def wrong_now(cluster):
    return Poller(cluster, {}).poll()


def log_offsets(cluster):
    return {h.number: os.path.getsize(h.log) for h in cluster.hosts}


def race_lines(lines):
    """The lines of the send race: its own line and the nearest cause line before it."""
    found = set()
    for i, line in enumerate(lines):
        if SEND_RACE.search(line):
            found.add(i)
            cause = [j for j in range(max(0, i - 4), i)
                     if SEND_RACE_CAUSE.search(lines[j]) and j not in found]
            found.update(cause[-1:])
    return found


def log_lines(cluster, offsets):
    kinds = collections.Counter()
    counts = {"error": 0, "warn": 0, "race": 0}
    for h in cluster.hosts:
        with open(h.log, "rb") as f:
            f.seek(offsets[h.number])
            lines = [line.rstrip(b"\n") for line in f]
        race = race_lines(lines)
        counts["race"] += sum(1 for i in race if SEND_RACE.search(lines[i]))
        for i, line in enumerate(lines):
            m = LOG_LEVEL.search(line)
            if m and i not in race:
                level = m.group(1).decode()
                counts[level] += 1
                kinds[f"{level}: " + re.sub(rb"\d+", b"N", m.group(2)).decode(errors="replace")] += 1
    return counts, kinds


def fence_counts(cluster):
    counts = {}
    for h in cluster.hosts:
        per = collections.Counter()
        if os.path.exists(h.fence_log):
            for line in open(h.fence_log):
                m = FENCE_CALL.search(line)
                if m:
                    per[m.group(1)] += 1
        counts[h.number] = per
    return counts


def fence_figures(cluster, before, after, rises):
    """Missed and repeated fence checks: once per rise on every host without a member of
    the vdisk; a host with one raised its own count and may have run it at most once."""
    expected = collections.Counter()
    at_most = collections.Counter()
    for uuid, member_hosts in rises:
        for h in cluster.hosts:
            (at_most if h.number in member_hosts else expected)[(h.number, uuid)] += 1
    missed = repeated = 0
    for h in cluster.hosts:
        got = after[h.number] - before[h.number]
        for uuid in set(got) | {u for (n, u) in expected if n == h.number} | \
                {u for (n, u) in at_most if n == h.number}:
            want = expected[(h.number, uuid)]
            limit = want + at_most[(h.number, uuid)]
            missed += max(0, want - got[uuid])
            repeated += max(0, got[uuid] - limit)
    return missed, repeated, sum(expected.values())


def settled_usage(cluster, before, tries=4):
    """Each daemon's usage; a daemon with more descriptors than before is looked at again a
    few times, so that only descriptors that stay count (a round of pings being applied
    holds some for a moment)."""
    usage = {}
    for h in cluster.hosts:
        usage[h.number] = h.usage()
        for _ in range(tries):
            if usage[h.number][0] <= before[h.number][0]:
                break
            time.sleep(0.5)
            usage[h.number] = min(usage[h.number], h.usage())
    return usage


class Scenario:
    def __init__(self, name, auth, on, off, hold=5):
        self.name, self.auth, self.on, self.off, self.hold = name, auth, on, off, hold


def scenarios(cluster, short):
    h = cluster.hosts
    group = h[:3]
    up = lambda: None  # noqa: E731

    def loss(percent, both):
        return lambda: cluster.drop(group, percent, both)

    def kill_mid_round():
        victim = h[2]
        for other in h:
            if other is not victim:
                other.signal(signal.SIGUSR1)
        time.sleep(0.05)
        victim.kill()

    table = {
        "duplicated": (cluster.duplicate, cluster.heal_nft),
        "partition 2|3": (lambda: cluster.partition(h[:2], h[2:]), cluster.heal_nft),
        "delay 1500+1200 ms": (lambda: cluster.delay(1500, 1200), cluster.heal_delay),
        "SIGKILL h3, restart": (kill_mid_round, lambda: h[2].start()),
        "SIGSTOP h4": (lambda: h[3].signal(signal.SIGSTOP), lambda: h[3].signal(signal.SIGCONT)),
    }
    for percent in (5, 20, 50):
        table[f"loss {percent}% one way"] = (loss(percent, False), cluster.heal_nft)
        table[f"loss {percent}% both ways"] = (loss(percent, True), cluster.heal_nft)
    if short:
        order = [("off", "loss 20% both ways"), ("off", "SIGKILL h3, restart"),
                 ("required", "partition 2|3")]
    else:
        names = ["duplicated"] + [f"loss {p}% {d}" for p in (5, 20, 50)
                                  for d in ("one way", "both ways")] + \
                ["partition 2|3", "delay 1500+1200 ms", "duplicated", "SIGKILL h3, restart",
                 "SIGSTOP h4"]
        order = [(auth, n) for auth in ("off", "required") for n in names]
    seen = set()
    for auth, name in order:
        label = name
        if name == "duplicated":
            label += " (fresh)" if (auth, name) not in seen else " (after delay)"
        seen.add((auth, name))
        on, off = table[name]
        yield Scenario(label, auth, on or up, off)


def wait_converged(cluster, limit):
    deadline = time.monotonic() + limit
    while True:
        wrong = wrong_now(cluster)
        if not any(wrong.values()) or time.monotonic() >= deadline:
            return {h: {k for k, _ in w} for h, w in wrong.items()}
        time.sleep(0.3)


def run_scenario(cluster, workload, number, sc, interval):
    carried = wait_converged(cluster, 5 * interval)
    offsets = log_offsets(cluster)
    fence_before = fence_counts(cluster)
    usage_before = {x.number: x.usage() for x in cluster.hosts}
    workload.rises = []
    poller = Poller(cluster, carried)
    poller.start()
    sc.on()
    steps = workload.steps(number)
    pause = sc.hold * interval / len(steps)
    for step in steps:
        step()
        time.sleep(pause)
    sc.off()
    healed = time.monotonic()
    converged = None
    while time.monotonic() < healed + 10 * interval:
        time.sleep(0.25)
        samples = [s for s in poller.samples if s[0] > healed]
        if converged is None:
            converged = next((t for t, n, _ in samples if n == 0), None)
        if converged is not None and time.monotonic() > max(converged, healed + 2 * interval) + interval:
            break
    poller.finish()
    at_two = next((s for s in poller.samples if s[0] >= healed + 2 * interval), poller.samples[-1])
    counts, kinds = log_lines(cluster, offsets)
    missed, repeated, checks = fence_figures(cluster, fence_before, fence_counts(cluster), workload.rises)
    usage_after = settled_usage(cluster, usage_before)
    # Fewer descriptors after a restart are fine; more anywhere is a leak.
    fds_grew = any(usage_after[n][0] > usage_before[n][0] for n in usage_before)
    removals = [t.count("removal") for t in poller.trackers.values()]
    resurrections = [t.count("resurrection") for t in poller.trackers.values()]
    fig = {
        "name": sc.name, "auth": sc.auth,
        "converge": None if converged is None else (converged - healed) / interval,
        "spurious": (sum(n for n, _ in removals), max(m for _, m in removals)),
        "resurrected": (sum(n for n, _ in resurrections), max(m for _, m in resurrections)),
        "wrong2": at_two[1], "wrong_facts": at_two[2], "left": poller.samples[-1][2],
        "fence": (missed, repeated, checks),
        "errors": counts["error"], "warns": counts["warn"], "races": counts["race"],
        "kinds": kinds, "events": [e for t in poller.trackers.items() for e in
                                   [(t[0],) + ev for ev in t[1].events]],
        "fd_kinds": {} if not fds_grew else fd_kinds(cluster, usage_before, usage_after),
        "fds": (sum(u[0] for u in usage_before.values()), sum(u[0] for u in usage_after.values())),
        "rss": (sum(u[1] for u in usage_before.values()), sum(u[1] for u in usage_after.values())),
        "carried": sum(len(c) for c in carried.values()),
    }
    fig["passed"] = (fig["converge"] is not None and fig["converge"] <= 2 and fig["wrong2"] == 0
                     and missed == 0 and repeated == 0 and fig["errors"] == 0 and not fds_grew
                     and (sc.auth == "off" or (fig["spurious"][0] == 0 and fig["resurrected"][0] == 0)))
    return fig


def fd_kinds(cluster, before, after):
    """What the descriptors of a daemon that gained some are."""
    kinds = {}
    for h in cluster.hosts:
        if after[h.number][0] > before[h.number][0]:
            fd_dir = f"/proc/{h.daemon.pid}/fd"
            targets = collections.Counter()
            for fd in os.listdir(fd_dir):
                try:
                    targets[re.sub(r"\d+", "N", os.readlink(f"{fd_dir}/{fd}"))] += 1
                except OSError:
                    pass
            kinds[h.number] = dict(targets)
    return kinds


def events(pair):
    n, longest = pair
    return "0" if n == 0 else f"{n} ({longest:.1f}s)"


def print_table(figures, out):
    header = ("scenario", "auth", "converge", "spurious rm", "resurrected", "wrong@2",
              "fence miss/rep/of", "err", "warn", "fds", "RSS KiB", "result")
    rows = [header]
    for f in figures:
        conv = "never" if f["converge"] is None else f"{f['converge']:.1f}"
        rows.append((f["name"], f["auth"], conv, events(f["spurious"]), events(f["resurrected"]),
                     str(f["wrong2"]), "%d/%d/%d" % f["fence"],
                     str(f["errors"]) + (f"+{f['races']}" if f["races"] else ""), str(f["warns"]),
                     "%d>%d" % f["fds"], "%d>%d" % f["rss"], "ok" if f["passed"] else "FAIL"))
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip(), file=out)


def print_details(f, out):
    if f["carried"]:
        print(f"  {f['name']} ({f['auth']}): {f['carried']} facts already wrong at its start "
              "(left out of its figures)", file=out)
    if f["passed"]:
        return
    for title, wrong in (("2 intervals after the heal", f["wrong_facts"]), ("at the end", f["left"])):
        print(f"  {f['name']} ({f['auth']}), wrong {title}:", file=out)
        for h, facts in wrong.items():
            for _, text in facts[:6]:
                print(f"    host{h}: {text}", file=out)
            if len(facts) > 6:
                print(f"    host{h}: ... {len(facts) - 6} more", file=out)
    for kind, n in f["kinds"].most_common():
        if kind.startswith("error"):
            print(f"    {n} x {kind}", file=out)
    for host, kind, key, seconds in f["events"][:8]:
        print(f"    host{host}: {kind} of {'/'.join(key)} for {seconds:.1f} s", file=out)
    for host, kinds in f["fd_kinds"].items():
        print(f"    host{host} descriptors: {kinds}", file=out)


def main():
    p = argparse.ArgumentParser()
    for opt in ("state", "tag", "subnet", "group", "holders", "nodes", "pelld", "storeseed",
                "fence_standin"):
        p.add_argument("--" + opt, required=True)
    p.add_argument("--interval", type=int, default=2)
    p.add_argument("--movers", required=True)
    p.add_argument("--short", action="store_true")
    p.add_argument("--only", default="", help="run only the scenarios whose name holds this")
    args = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    cluster = Cluster(args)
    workload = Workload(cluster, args.movers.split(","))
    figures = []
    status = 1
    try:
        workload.setup()
        auth = None
        for number, sc in enumerate(scenarios(cluster, args.short)):
            if args.only not in sc.name:
                continue
            if sc.auth != auth:
                auth = sc.auth
                print(f"== auth_mode {auth}: starting every daemon", flush=True)
                cluster.restart_all(auth)
            start = time.monotonic()
            fig = run_scenario(cluster, workload, number, sc, args.interval)
            figures.append(fig)
            print(f"   {sc.name:24} {'ok' if fig['passed'] else 'FAIL'} "
                  f"({time.monotonic() - start:.0f} s)", flush=True)
            print_details(fig, sys.stdout)
        cluster.stop_all()
        left = [f"host{h.number}: /tmp/{name}" for h in cluster.hosts for name in h.lock_files()]
        print(f"\nFigures (converge: intervals of {args.interval} s from the heal until every "
              "store is right; spurious rm / resurrected: events (longest); wrong@2: facts "
              "wrong 2 intervals after the heal; fence: checks missed/repeated/expected; "
              "err, warn: log lines; fds, RSS: all daemons before>after)\n")
        print_table(figures, sys.stdout)
        if left:
            print("lock files left after the stop: " + ", ".join(left))
        passed = all(f["passed"] for f in figures) and not left
        print(f"\nnetfaults: {sum(f['passed'] for f in figures)} passed, "
              f"{sum(not f['passed'] for f in figures)} failed")
        status = 0 if passed else 1
    finally:
        cluster.heal_all()
        cluster.stop_all()
    return status


if __name__ == "__main__":
    sys.exit(main())
