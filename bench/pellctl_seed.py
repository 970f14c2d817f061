#!/usr/bin/python3
"""Writes a large, consistent store for bench/pellctl: NODES nodes in
datastores of 50, VDISKS vdisks with 3 members each (nodes k, k+1, k+2),
every member record with a frontend, and every link the daemon makes.
pellctl check finds nothing wrong in it. Names start with PREFIX so that the
lock files under /tmp are the run's own."""
import os
import sys


def put(path, text):
    with open(path, "w") as f:
        f.write(text)


def main():
    work, nodes, vdisks, prefix = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    base = int(prefix)  # node ids: base + i
    now = int(__import__("time").time())
    node_ids = [str(base + i) for i in range(nodes)]
    ds_of = {n: "%sds%d" % (prefix[-6:], i // 50) for i, n in enumerate(node_ids)}
    for top in ("Node", "Datastore", "VDisk"):
        os.makedirs(os.path.join(work, top), exist_ok=True)
    for i, n in enumerate(node_ids):
        d = os.path.join(work, "Node", n)
        os.makedirs(os.path.join(d, "vdisks"))
        attrs = {"version": "v1.8", "uuid": n, "status": "1", "nodestatus": "0",
                 "vendor": "VELMORA", "model": "PELL", "freespace": "100", "utilization": "5",
                 "revision": "r1", "serial": "SN" + n, "hbtl": "0:0:0:1", "performance": "7",
                 "hostid": str(i), "size": "4096", "backupchannel": "0.0.0.0",
                 "ipaddr": "10.1.%d.%d" % (i // 250, i % 250 + 1), "lastping": str(now),
                 "datastoremember": ds_of[n]}
        for k, v in attrs.items():
            put(os.path.join(d, k), v + "\n")
    for ds in sorted(set(ds_of.values())):
        d = os.path.join(work, "Datastore", ds)
        os.makedirs(os.path.join(d, "members"))
        os.makedirs(os.path.join(d, "vdisks"))
        for k, v in {"uuid": ds, "name": "pool", "description": "bench", "sector_size": "512",
                     "replicas": "3", "stripes": "1", "overcommit": "0"}.items():
            put(os.path.join(d, k), v + "\n")
        for n in node_ids:
            if ds_of[n] == ds:
                os.symlink("../../../Node/" + n, os.path.join(d, "members", n))
    for k in range(vdisks):
        u = "%sv%d" % (prefix[-6:], k)
        members = [node_ids[(k + j) % nodes] for j in range(3)]
        ds = ds_of[members[0]]
        d = os.path.join(work, "VDisk", u)
        os.makedirs(os.path.join(d, "snapshots"))
        for name, v in {"uuid": u, "name": "vol%d" % k, "sector_size": "512",
                        "sectors": "2097152", "replicas": "3", "st_mems": "3", "st_size": "0",
                        "snapshot": "0", "description": "bench", "highest_gen_count": "1"}.items():
            put(os.path.join(d, name), v + "\n")
        put(os.path.join(d, "membership"), "".join(m + "\n" for m in members))
        os.symlink("../../Datastore/" + ds, os.path.join(d, "datastore"))
        os.symlink("../../../VDisk/" + u, os.path.join(work, "Datastore", ds, "vdisks", u))
        for j, m in enumerate(members):
            mb = os.path.join(d, "memberinfo", m)
            os.makedirs(mb)
            for name, v in {"membership_gen_count": "1", "numkeys": "1", "seqno": str(k),
                            "status": "1", "port": "3260", "st_mem": str(j),
                            "snap_limit": "10", "frontend": "10.2.0.%d" % (j + 1)}.items():
                put(os.path.join(mb, name), v + "\n")
            os.symlink("../../../../Node/%s/status" % m, os.path.join(mb, "nodestatus"))
            os.symlink("../../../VDisk/" + u, os.path.join(work, "Node", m, "vdisks", u))


main()
