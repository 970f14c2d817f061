"""The fault suite's checker on small hand-made stores: it must see what a store lacks or
keeps too long, and tell a spurious removal and a resurrection from an owner's own change."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "lib", "netfaults"))
from store_view import Owned, Tracker, actual, differences, describe  # noqa: E402


def put(path, value=None, link=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if link is not None:
        if not os.path.lexists(path):
            os.symlink(link, path)
    elif value is None:
        os.makedirs(path, exist_ok=True)
    else:
        with open(path, "w") as f:
            f.write(value + "\n")


class Stores:
    """Host 1 owns node 11, host 2 owns node 22; both mirror each other."""

    def __init__(self, root):
        self.db = {1: f"{root}/h1", 2: f"{root}/h2"}
        self.local = {1: ["11"], 2: ["22"]}

    def node(self, host, node, datastore):
        db = self.db[host]
        put(f"{db}/Node/{node}/vdisks")
        put(f"{db}/Node/{node}/datastoremember", datastore)
        put(f"{db}/Datastore/{datastore}/members/{node}", link=f"../../../Node/{node}")

    def member(self, host, vdisk, node, count, parent=None):
        db = self.db[host]
        put(f"{db}/VDisk/{vdisk}/memberinfo/{node}/membership_gen_count", str(count))
        put(f"{db}/VDisk/{vdisk}/highest_gen_count", str(count))
        put(f"{db}/Node/{node}/vdisks/{vdisk}", link=f"../../../VDisk/{vdisk}")
        if parent:
            put(f"{db}/VDisk/{vdisk}/parent", parent)
        else:
            put(f"{db}/VDisk/{vdisk}/snapshots")

    def wrong(self, host):
        owned = Owned({h: (self.db[h], self.local[h]) for h in self.db})
        expected, unchecked = owned.expected(host)
        held = actual(self.db[host], set(self.local[host]), unchecked)
        return [describe(k, expected, held) for k in differences(expected, held)]

    def mirrored(self):
        """Both hosts' own entries, each mirrored on the other."""
        for host, other in ((1, 2), (2, 1)):
            for node in self.local[host]:
                self.node(host, node, "ds-a")
                self.node(other, node, "ds-a")
            self.member(host, "v1", self.local[host][0], 3)
            self.member(other, "v1", self.local[host][0], 3)


class ExpectationTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.s = Stores(self.tmp.name)
        self.s.mirrored()

    def tearDown(self):
        self.tmp.cleanup()

    def test_mirrored_stores_are_right(self):
        self.assertEqual(self.s.wrong(1), [])
        self.assertEqual(self.s.wrong(2), [])

    def test_a_members_link_left_after_a_move(self):
        # Node 22 moved to ds-b on its host; host 1 took the new datastore but kept the old link.
        db2, db1 = self.s.db[2], self.s.db[1]
        os.unlink(f"{db2}/Datastore/ds-a/members/22")
        put(f"{db2}/Node/22/datastoremember", "ds-b")
        put(f"{db2}/Datastore/ds-b/members/22", link="../../../Node/22")
        put(f"{db1}/Node/22/datastoremember", "ds-b")
        put(f"{db1}/Datastore/ds-b/members/22", link="../../../Node/22")
        self.assertEqual(self.s.wrong(1), ["extra dslink/ds-a/22"])

    def test_counts_and_missing_records(self):
        db1 = self.s.db[1]
        put(f"{db1}/VDisk/v1/memberinfo/22/membership_gen_count", "2")
        os.unlink(f"{db1}/Node/22/vdisks/v1")
        self.assertEqual(self.s.wrong(1), ["member/v1/22=2, must be 3", "missing nodevdisk/22/v1"])
        # The vdisk's highest count is the highest any member holds.
        self.s.member(2, "v1", "22", 4)
        self.assertIn("vdisk/v1=3, must be 4", self.s.wrong(1))

    def test_snapshot_links(self):
        # A snapshot held by host 2's node only: host 1 must link it into its parent, host 2
        # (which never applies its own messages) is not asked to.
        self.s.member(2, "s1", "22", 1, parent="v1")
        self.s.member(1, "s1", "22", 1, parent="v1")
        self.assertEqual(self.s.wrong(1), ["missing snaplink/v1/s1"])
        self.assertEqual(self.s.wrong(2), [])
        put(f"{self.s.db[1]}/VDisk/v1/snapshots/s1", link="../../../VDisk/s1")
        self.assertEqual(self.s.wrong(1), [])


class TrackerTest(unittest.TestCase):
    def test_events(self):
        key = ("member", "v1", "22")
        announced = {key: "3"}
        cases = [
            # (owner announces it, store holds it) per poll, events expected afterwards
            ("removed while announced, back a poll later",
             [(True, True), (True, False), (True, True)], [("removal", 1.0)]),
            ("deleted by its owner, then back", [(True, True), (False, False), (False, True),
                                                  (False, False)], [("resurrection", 1.0)]),
            ("deleted and mirrored late", [(True, True), (False, True), (False, False)], []),
            ("mirrored late", [(True, False), (True, True)], []),
        ]
        for name, polls, want in cases:
            with self.subTest(name):
                t = Tracker()
                for i, (owned, held) in enumerate(polls):
                    e = announced if owned else {}
                    t.observe(float(i), e, e, announced if held else {})
                t.close(float(len(polls)))
                self.assertEqual([(k, s) for k, _, s in t.events], want)

    def test_a_link_the_store_was_not_asked_about_is_no_resurrection(self):
        # The snapshot's other member went first: for a while this store's own node alone held
        # it, and its link was not checked; then the own node dropped it too, and the link
        # stays until the other member's removal arrives.
        key = ("snaplink", "v1", "s1")
        t = Tracker()
        t.observe(0.0, {key: None}, {key: None}, {key: None})
        t.observe(1.0, {}, {}, {}, unchecked={"s1"})
        t.observe(2.0, {}, {}, {key: None})
        t.observe(3.0, {}, {}, {})
        t.close(4.0)
        self.assertEqual(t.events, [])

    def test_a_change_between_the_two_owner_reads_counts_nothing(self):
        key = ("nodevdisk", "22", "v9")
        t = Tracker()
        t.observe(0.0, {key: None}, {key: None}, {key: None})
        t.observe(1.0, {key: None}, {}, {})  # the owner removed it while the store was read
        t.observe(2.0, {}, {}, {})
        t.close(3.0)
        self.assertEqual(t.events, [])


if __name__ == "__main__":
    unittest.main()
