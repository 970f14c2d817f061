"""The hosts of a fault run: their daemons, the store writer stand-in, the control port and
the network faults between them.

The hosts (network namespaces on one bridge, each with a private /tmp kept by a holder
process) are made by scripts/netfaults before this runs; every process started here is
recorded under STATE/pids so that the script's clean-up ends it even when this program
could not.
"""

import os
import signal
import subprocess
import time


def run(*argv, check=True):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: exit status {done.returncode}: {done.stderr.strip()}")
    return done


class Host:
    def __init__(self, cluster, number, holder, nodes):
        self.cluster = cluster
        self.number = number
        self.holder = holder
        self.nodes = nodes  # local node ids, as text
        self.dir = f"{cluster.state}/host{number}"
        self.db = f"{self.dir}/db"
        self.log = f"{self.dir}/pelld.log"
        self.fence_log = f"{self.dir}/fence-check.log"
        self.addr = f"{cluster.subnet}.{number}"
        self.ns = f"{cluster.tag}-h{number}"
        self.daemon = None
        os.makedirs(self.db, exist_ok=True)

    def enter(self, *argv):
        return ["nsenter", "-t", str(self.holder), "-m", "-n", "--", *argv]

    def seed(self, *args):
        run(*self.enter(self.cluster.storeseed, "-w", self.db, *args))

    def ctrl(self, line):
        """One control command, as the product's components send it: a line on the port."""
        script = 'printf "%s\\n" "$1" >/dev/tcp/127.0.0.1/31337'
        run(*self.enter("bash", "-c", script, "_", line), check=False)

    def nft(self, ruleset):
        subprocess.run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=ruleset.encode(),
                       check=True)

    def nft_flush(self):
        run("ip", "netns", "exec", self.ns, "nft", "flush", "ruleset", check=False)

    def configure(self, auth_mode):
        with open(f"{self.dir}/local_nodes", "w") as f:
            f.write("".join(n + "\n" for n in self.nodes))
        open(f"{self.dir}/unicast_hosts", "w").close()
        fence = f"{self.dir}/fence-check"
        if not os.path.lexists(fence):
            os.symlink(self.cluster.fence_standin, fence)
        with open(f"{fence}.conf", "w") as f:
            f.write(f"log={self.fence_log}\n")
        c = self.cluster
        with open(f"{self.dir}/pelld.conf", "w") as f:
            f.write(f"""work_directory = {self.db}
pid_file = {self.dir}/pelld.pid
local_nodes = {self.dir}/local_nodes
unicast_hosts = {self.dir}/unicast_hosts
bind_interface = eth0
multicast_address = {c.group}
fence_check = {fence}
ping_interval = {c.interval}
heartbeat_interval = {c.interval}
stats_interval = 60
auth_mode = {auth_mode}
auth_key_file = {c.key_file}
""")

    def start(self):
        offset = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        with open(self.log, "ab") as log:
            self.daemon = subprocess.Popen(
                self.enter(self.cluster.pelld, "-d", "-C", f"{self.dir}/pelld.conf"),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self.cluster.record_pid(f"pelld{self.number}", self.daemon.pid)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(self.log, "rb") as f:
                f.seek(offset)
                if b"BIND UDP" in f.read():
                    return
            if self.daemon.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"pelld on host{self.number} did not start: see {self.log}")

    def stop(self):
        if self.daemon is None:
            return
        if self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGCONT)
            self.daemon.terminate()
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.daemon = None

    def kill(self):
        self.daemon.kill()
        self.daemon.wait()
        self.daemon = None

    def signal(self, sig):
        self.daemon.send_signal(sig)

    def usage(self):
        """Descriptors and resident KiB of the daemon. The fewest descriptors of five looks:
        a look in the middle of a store operation also counts the files it has open."""
        pid = self.daemon.pid
        fds = min(len(os.listdir(f"/proc/{pid}/fd")) for _ in range(5) if not time.sleep(0.2))
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return fds, rss

    def lock_files(self):
        out = subprocess.run(self.enter("ls", "/tmp"), capture_output=True, text=True).stdout
        return [name for name in out.split() if name.split("-", 1)[0] in ("NODE", "DS", "VDISK")]


class Cluster:
    def __init__(self, args):
        self.state = args.state
        self.tag = args.tag
        self.subnet = args.subnet
        self.group = args.group
        self.interval = args.interval
        self.pelld = args.pelld
        self.storeseed = args.storeseed
        self.fence_standin = args.fence_standin
        self.key_file = f"{self.state}/pelld.keys"
        os.makedirs(f"{self.state}/pids", exist_ok=True)
        holders = [int(p) for p in args.holders.split(",")]
        layout = args.nodes.split(";")
        self.hosts = [Host(self, i + 1, holder, layout[i].split(","))
                      for i, holder in enumerate(holders)]
        self.delayed = []  # hosts whose link runs through a delaying wire
        with open(self.key_file, "w") as f:
            os.fchmod(f.fileno(), 0o600)
            f.write("1 " + os.urandom(32).hex() + "\n")

    def record_pid(self, name, pid):
        with open(f"{self.state}/pids/{name}", "w") as f:
            f.write(f"{pid}\n")

    def host_of(self, node):
        return next(h for h in self.hosts if node in h.nodes)

    def stores(self):
        return {h.number: (h.db, h.nodes) for h in self.hosts}

    def restart_all(self, auth_mode):
        for h in self.hosts:
            h.stop()
        for h in self.hosts:
            h.configure(auth_mode)
            h.start()

    def stop_all(self):
        for h in self.hosts:
            h.stop()

    # --- Faults ---

    def drop(self, hosts, percent, both):
        """Loses percent of the datagrams the given hosts send (on their bridge ports, so that
        the sender sees nothing) and, with both, of those they receive."""
        lost = f"udp dport 8000 numgen random mod 100 < {percent} drop"
        chains = "".join(f"chain from{h.number} {{ type filter hook ingress device port{h.number} "
                         f"priority 0; {lost}; }}\n" for h in hosts)
        self.lan_nft(f"table netdev netfaults {{\n{chains}}}\n")
        if both:
            for h in hosts:
                h.nft(f"table inet netfaults {{\nchain input {{ type filter hook input priority 0; "
                      f"{lost}; }}\n}}\n")

    def lan_nft(self, ruleset):
        subprocess.run(["ip", "netns", "exec", f"{self.tag}-lan", "nft", "-f", "-"],
                       input=ruleset.encode(), check=True)

    def partition(self, group_a, group_b):
        for side, other in ((group_a, group_b), (group_b, group_a)):
            addrs = ", ".join(h.addr for h in other)
            for h in side:
                h.nft("table inet netfaults {\nchain input { type filter hook input priority 0; "
                      f"ip saddr {{ {addrs} }} drop; }}\n}}\n")

    def duplicate(self):
        """Every datagram a host sends to the group goes out twice."""
        for h in self.hosts:
            h.nft("table ip netfaults {\nchain output { type filter hook output priority 0; "
                  f"ip daddr {self.group} udp dport 8000 dup to {self.group} device eth0; }}\n}}\n")

    def heal_nft(self):
        run("ip", "netns", "exec", f"{self.tag}-lan", "nft", "flush", "ruleset", check=False)
        for h in self.hosts:
            h.nft_flush()

    def delay(self, ms, jitter):
        """Every host's link through a hub and a delaying wire, in both directions."""
        lan = f"{self.tag}-lan"
        for h in self.hosts:
            n = h.number
            sock = f"{self.state}/vde{n}"
            for cmd in (f"link add brd{n} type bridge", f"link set brd{n} up",
                        f"tuntap add tapa{n} mode tap", f"tuntap add tapb{n} mode tap",
                        f"link set port{n} nomaster", f"link set port{n} master brd{n}",
                        f"link set tapa{n} master brd{n} up", f"link set tapb{n} master br0 up"):
                run("ip", "-n", lan, *cmd.split())
            pidfile = f"{self.state}/pids/vde_switch{n}"
            with open(f"{self.state}/vde{n}.log", "ab") as log:
                subprocess.run(["ip", "netns", "exec", lan, "vde_switch", "--daemon", "--hub",
                                "--tap", f"tapa{n}", "--sock", sock, "--pidfile", pidfile],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
                group_file = f"{self.state}/pids/wire{n}.pgid"
                script = (f'echo $$ >{group_file}; sleep infinity | '
                          f'wirefilter -v {sock}:tap://tapb{n} -d {ms}+{jitter}')
                subprocess.run(["ip", "netns", "exec", lan, "setsid", "-f", "sh", "-c", script],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
            self.delayed.append(h)

    def heal_delay(self):
        lan = f"{self.tag}-lan"
        for h in self.delayed:
            n = h.number
            for name in (f"wire{n}.pgid", f"vde_switch{n}"):
                path = f"{self.state}/pids/{name}"
                try:
                    pid = int(open(path).read())
                    if name.endswith(".pgid"):
                        os.killpg(pid, signal.SIGTERM)
                    else:
                        os.kill(pid, signal.SIGTERM)
                except (OSError, ValueError):
                    pass
                if os.path.exists(path):
                    os.unlink(path)
            run("ip", "-n", lan, "link", "set", f"port{n}", "nomaster", check=False)
            run("ip", "-n", lan, "link", "set", f"port{n}", "master", "br0", check=False)
            for dev in (f"tapa{n}", f"tapb{n}", f"brd{n}"):
                run("ip", "-n", lan, "link", "delete", dev, check=False)
        self.delayed = []

    def heal_all(self):
        self.heal_delay()
        self.heal_nft()
        for h in self.hosts:
            if h.daemon is not None and h.daemon.poll() is None:
                h.signal(signal.SIGCONT)
