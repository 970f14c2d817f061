"""Changes to the hosts' own entries, each written with storeseed on the owning host and
announced on its control port, as the product's components do."""

import os
import time

DATASTORES = ("nfpool-a", "nfpool-b")
SNAPTIME = "27-01-04_12.00.00"


class Workload:
    def __init__(self, cluster, movers):
        self.cluster = cluster
        # Nodes that hold no vdisk and move between the datastores: a node that holds vdisks
        # is never without a datastore.
        self.movers = movers
        self.vdisks = {}  # uuid -> {"members": [node], "gen": int, "parent": uuid or None}
        self.datastore = {}  # node -> datastore
        self.serial = 0
        self.rises = []  # (vdisk, hosts that hold a member of it) raised in this scenario

    def _host(self, node):
        return self.cluster.host_of(node)

    def _seed_vdisk(self, uuid, node, gen):
        v = self.vdisks[uuid]
        host = self._host(node)
        args = ["vdisk", uuid, "--node", node, "--name", uuid, "--sectors", "2048",
                "--frontend", host.addr, "--membership_gen_count", str(gen)]
        for m in v["members"]:
            args += ["--member", m]
        if v["parent"]:
            args += ["--snapshot-of", v["parent"], "--snaptime", SNAPTIME]
        host.seed(*args)

    def _announce(self, uuid):
        for node in self.vdisks[uuid]["members"]:
            self._host(node).ctrl(f"single_vdisk_ping {node} {uuid}")

    def _join(self, node, ds):
        host = self._host(node)
        host.seed("node", node, "--datastore", ds)
        host.seed("datastore", ds, "--name", ds, "--replicas", "2", "--member", node)
        self.datastore[node] = ds

    def setup(self):
        """Every node in a datastore, and vdisks whose members span hosts, with snapshots."""
        for i, node in enumerate(n for h in self.cluster.hosts for n in h.nodes):
            host = self._host(node)
            host.seed("node", node, "--vendor", "Velmora", "--model", "PELL-1", "--size", "4096")
            self._join(node, DATASTORES[i % 2])
        nodes = self.holders()
        # Base vdisks: members on two or three hosts, in turn.
        for i in range(8):
            members = [nodes[i % len(nodes)], nodes[(i + 3) % len(nodes)]]
            if i % 3 == 0:
                members.append(nodes[(i + 5) % len(nodes)])
            self.create(f"base{i}", members, announce=False)
        for i in range(2):
            parent = f"base{i}"
            self.create(f"base{i}-s1", self.vdisks[parent]["members"][:2], parent=parent,
                        announce=False)

    def create(self, uuid, members, parent=None, announce=True):
        self.vdisks[uuid] = {"members": list(dict.fromkeys(members)), "gen": 1, "parent": parent}
        for node in self.vdisks[uuid]["members"]:
            self._seed_vdisk(uuid, node, 1)
        if announce:
            self._announce(uuid)

    def rise(self, uuid):
        """One more membership generation on every member: first written, then announced."""
        v = self.vdisks[uuid]
        v["gen"] += 1
        for node in v["members"]:
            self._seed_vdisk(uuid, node, v["gen"])
        self._announce(uuid)
        self.rises.append((uuid, {self._host(n).number for n in v["members"]}))

    def delete(self, uuid):
        v = self.vdisks.pop(uuid)
        for node in v["members"]:
            host = self._host(node)
            host.seed("vdisk-remove", uuid, "--node", node)
            # A component that took a snapshot's last member record, and with it the whole
            # snapshot, also takes the snapshot's link in its parent: the daemon made that link
            # when it mirrored the other members, and it removes it only when it removes the
            # snapshot itself.
            if v["parent"] and not os.path.lexists(f"{host.db}/VDisk/{uuid}"):
                try:
                    os.unlink(f"{host.db}/VDisk/{v['parent']}/snapshots/{uuid}")
                except FileNotFoundError:
                    pass
            host.ctrl(f"vdisk_deleted {node} {uuid}")

    def move(self, node):
        """The node leaves its datastore (a DS_PING without one), then joins the other."""
        host = self._host(node)
        old = self.datastore[node]
        new = DATASTORES[1 - DATASTORES.index(old)]
        host.seed("node", node, "--no-datastore")
        try:
            os.unlink(f"{host.db}/Datastore/{old}/members/{node}")
        except FileNotFoundError:
            pass
        host.ctrl(f"ds_ping {node}")
        time.sleep(0.2)
        self._join(node, new)
        host.ctrl(f"ds_ping {node}")

    def holders(self):
        return [n for h in self.cluster.hosts for n in h.nodes if n not in self.movers]

    def new_uuid(self):
        self.serial += 1
        return f"nf{self.serial}"

    def steps(self, scenario_number):
        """The changes of one scenario, as callables, in the order they are made."""
        nodes = self.holders()
        # Each mover moves once: a host that works through a backlog of datagrams in order (a
        # daemon stopped for a while) then only ever moves a node forward.
        movers = self.movers
        k = scenario_number
        base = sorted(u for u in self.vdisks if u.startswith("base") and not self.vdisks[u]["parent"])
        rise_targets = [base[(k * 3 + i) % len(base)] for i in range(3)]
        made = [u for u, v in self.vdisks.items() if u.startswith("nf") and not v["parent"]]
        snaps = [u for u, v in self.vdisks.items() if u.startswith("nf") and v["parent"]]
        first, second = self.new_uuid(), self.new_uuid()
        steps = [
            lambda: self.create(first, [nodes[k % len(nodes)], nodes[(k + 2) % len(nodes)]]),
            lambda: self.move(movers[0]),
            lambda: self.rise(rise_targets[0]),
            lambda: self.create(self.new_uuid(), self.vdisks[first]["members"], parent=first),
            lambda: self.rise(rise_targets[1]),
            lambda: self.move(movers[1 % len(movers)]),
            lambda: self.create(second, [nodes[(k + 1) % len(nodes)], nodes[(k + 4) % len(nodes)]]),
            lambda: self.rise(rise_targets[2]),
        ]
        # What earlier scenarios made goes again: a snapshot first, then its parent.
        for uuid in snaps[:1] + made[:1]:
            steps.insert(len(steps) // 2, lambda u=uuid: u in self.vdisks and self.delete(u))
        return steps
