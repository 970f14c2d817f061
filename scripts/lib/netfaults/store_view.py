"""What every store must hold, derived from each host's own entries, and how a store differs.

A fact is a key with a value (None where only presence counts):
  ("node", n)                 node n is known
  ("dsmember", n, d)          Node/n/datastoremember names d (empty: none)
  ("dslink", d, n)            Datastore/d/members/n
  ("nodevdisk", n, v)         Node/n/vdisks/v
  ("member", v, n)            VDisk/v/memberinfo/n, valued by its membership_gen_count
  ("vdisk", v)                VDisk/v, valued by its highest_gen_count
  ("snaplink", p, s)          VDisk/p/snapshots/s

The entries of a host's own nodes are written by the product's components on that host, so
they are the truth: another host's store must mirror them. Facts about a host's own nodes
are therefore not checked on that host, only on the others.
"""

import os
import time


def _read(path):
    """An attribute's value; None when missing. A file being rewritten reads empty for a
    moment, so an empty value is read once more."""
    for attempt in range(2):
        try:
            with open(path, encoding="ascii", errors="replace") as f:
                value = f.read()
        except OSError:
            return None
        if value or attempt:
            return value.rstrip("\n")
        time.sleep(0.01)


def _names(path):
    try:
        return sorted(os.listdir(path))
    except OSError:
        return []


def _exists(path):
    return os.path.lexists(path)


class Owned:
    """The entries of every host's own nodes: {node: {...}} and the vdisks they hold."""

    def __init__(self, stores):
        # stores: {host: (db path, [local node ids as text])}
        self.local = {h: set(nodes) for h, (_, nodes) in stores.items()}
        self.nodes = {}  # node -> datastore or None
        self.node_vdisks = {}  # node -> set of vdisk uuids
        self.held = {}  # vdisk -> {node: count text}
        self.parent = {}  # snapshot -> parent uuid
        for h, (db, nodes) in stores.items():
            for n in nodes:
                self.nodes[n] = _read(f"{db}/Node/{n}/datastoremember")
                self.node_vdisks[n] = set(_names(f"{db}/Node/{n}/vdisks"))
            for v in _names(f"{db}/VDisk"):
                for n in _names(f"{db}/VDisk/{v}/memberinfo"):
                    if n in self.local[h]:
                        count = _read(f"{db}/VDisk/{v}/memberinfo/{n}/membership_gen_count")
                        self.held.setdefault(v, {})[n] = count
                        parent = _read(f"{db}/VDisk/{v}/parent")
                        if parent:
                            self.parent[v] = parent

    def expected(self, host):
        """The facts host's store must hold, and the snapshots it does not check there."""
        local = self.local[host]
        facts = {}
        for n, ds in self.nodes.items():
            if n in local:
                continue
            facts[("node", n)] = None
            if ds is not None:
                facts[("dsmember", n, ds)] = None
                if ds:
                    facts[("dslink", ds, n)] = None
            for v in self.node_vdisks[n]:
                facts[("nodevdisk", n, v)] = None
        for v, members in self.held.items():
            counts = [int(c) for c in members.values() if c and c.isdigit()]
            facts[("vdisk", v)] = str(max(counts)) if counts else None
            for n, count in members.items():
                if n not in local:
                    facts[("member", v, n)] = count
        # A host links a snapshot into its parent only when it mirrors the snapshot; one
        # held by its own nodes alone is not linked there.
        unchecked = set()
        for s, p in self.parent.items():
            if not any(n not in local for n in self.held.get(s, {})):
                unchecked.add(s)
            elif p in self.held:
                facts[("snaplink", p, s)] = None
        return facts, unchecked


def actual(db, local, unchecked_snapshots):
    """The facts one store holds about nodes other than its own."""
    facts = {}
    for n in _names(f"{db}/Node"):
        if n in local:
            continue
        facts[("node", n)] = None
        ds = _read(f"{db}/Node/{n}/datastoremember")
        if ds is not None:
            facts[("dsmember", n, ds)] = None
        for v in _names(f"{db}/Node/{n}/vdisks"):
            facts[("nodevdisk", n, v)] = None
    for d in _names(f"{db}/Datastore"):
        for n in _names(f"{db}/Datastore/{d}/members"):
            if n not in local:
                facts[("dslink", d, n)] = None
    for v in _names(f"{db}/VDisk"):
        if not _exists(f"{db}/VDisk/{v}/memberinfo"):
            continue  # being created or removed at this moment
        facts[("vdisk", v)] = _read(f"{db}/VDisk/{v}/highest_gen_count")
        for n in _names(f"{db}/VDisk/{v}/memberinfo"):
            if n not in local:
                facts[("member", v, n)] = _read(f"{db}/VDisk/{v}/memberinfo/{n}/membership_gen_count")
        for s in _names(f"{db}/VDisk/{v}/snapshots"):
            if s not in unchecked_snapshots:
                facts[("snaplink", v, s)] = None
    return facts


def differences(expected, held):
    """The keys whose presence or value differ."""
    keys = set(expected) | set(held)
    return sorted(k for k in keys if (k in expected) != (k in held) or expected.get(k) != held.get(k))


def describe(key, expected, held):
    what = "/".join(key)
    if key not in held:
        return f"missing {what}" + (f"={expected[key]}" if expected.get(key) is not None else "")
    if key not in expected:
        return f"extra {what}"
    return f"{what}={held[key]}, must be {expected[key]}"


class Tracker:
    """Spurious removals and resurrections seen across polls of one store.

    A removal is spurious when a record that this store held while its owner announced it is
    gone while the owner still announces it; a resurrection is a record that this store had
    already given up after its owner deleted it, back again. Each event lasts until the
    store is right about that record again; durations are in seconds.
    """

    def __init__(self):
        self.confirmed = set()  # present here while expected
        self.given_up = set()  # absent here while not expected
        self.open = {}  # key -> (kind, start)
        self.events = []  # (kind, key, seconds)

    def observe(self, now, before, after, held, unchecked=frozenset()):
        """before and after: expectations read just before and after the store was read;
        unchecked: snapshots whose links this store is not asked about at either read."""
        for key in list(self.open):
            kind, start = self.open[key]
            present = key in held
            if (kind == "removal" and (present or key not in after)) or (
                kind == "resurrection" and (not present or key in after)
            ):
                self.events.append((kind, key, now - start))
                del self.open[key]
        for key in set(before) | set(after) | set(held) | self.confirmed | self.given_up:
            if key[0] == "snaplink" and key[2] in unchecked:
                continue
            wanted = key in before and key in after
            unwanted = key not in before and key not in after
            present = key in held
            if wanted:
                self.given_up.discard(key)
                if present:
                    self.confirmed.add(key)
                elif key in self.confirmed and key not in self.open:
                    self.open[key] = ("removal", now)
            elif unwanted:
                self.confirmed.discard(key)
                if not present:
                    self.given_up.add(key)
                elif key in self.given_up and key not in self.open:
                    self.open[key] = ("resurrection", now)

    def close(self, now):
        for key, (kind, start) in self.open.items():
            self.events.append((kind, key, now - start))
        self.open = {}

    def count(self, kind):
        times = [t for k, _, t in self.events if k == kind]
        return len(times), max(times, default=0.0)
