# Test hosts on one LAN, for the scripts that run several pelld hosts (sourced, not run).
#
# Each host is a network namespace joined to the others by a bridge (multicast, no snooping)
# and a mount namespace of its own with a private /tmp, as real hosts have, so that its lock
# files are its own. A "holder" process keeps each host's mount namespace; commands run on a
# host with on_host. The caller sets, before hosts_make:
#   tag      prefix of the namespace names (derive it from the pid)
#   subnet   first three octets of the hosts' addresses (host N is $subnet.N)
# and calls hosts_cleanup from its EXIT trap. hosts_made_ns and hosts_holders are the lists
# that hosts_cleanup undoes.

hosts_made_ns=()
hosts_holders=()

host_ns() { echo "$tag-h$1"; }
host_addr() { echo "$subnet.$1"; }
lan_ns() { echo "$tag-lan"; }

# Runs a command on host $1: in its network and mount namespaces.
on_host() { nsenter -t "${hosts_holders[$1]}" -m -n -- "${@:2}"; }

# Makes the LAN and hosts 1 to $1; each host's /tmp is a 16 MiB tmpfs of its own.
hosts_make() {
  local count=$1 h ns lan
  lan=$(lan_ns)
  ip netns add "$lan" && hosts_made_ns+=("$lan")
  ip -n "$lan" link add br0 type bridge mcast_snooping 0
  ip -n "$lan" link set br0 up
  for h in $(seq "$count"); do
    ns=$(host_ns "$h")
    ip netns add "$ns" && hosts_made_ns+=("$ns")
    ip link add eth0 netns "$ns" type veth peer name "port$h" netns "$lan"
    ip -n "$lan" link set "port$h" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$(host_addr "$h")/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add 224.0.0.0/4 dev eth0
    ip netns exec "$ns" unshare -m --propagation private \
      sh -c 'mount -t tmpfs -o size=16m host-tmp /tmp && exec sleep 1000000' </dev/null >/dev/null &
    hosts_holders[$h]=$!
  done
  sleep 0.5
  for h in $(seq "$count"); do
    on_host "$h" findmnt -n /tmp >/dev/null || return 1
  done
}

# Ends the holders (their private /tmp goes with them) and deletes every namespace made,
# with the bridge, veth pairs and taps inside.
hosts_cleanup() {
  local pid ns
  for pid in "${hosts_holders[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for ns in "${hosts_made_ns[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  return 0
}

# The lock files under host $1's /tmp, one "/tmp/NAME" a line.
host_lock_files() {
  on_host "$1" sh -c 'ls /tmp' | { grep -E '^(NODE|DS|VDISK)-' || true; } | sed 's|^|/tmp/|'
}

# The fewest descriptors of five looks at process $1: a look in the middle of a store
# operation also counts the files that operation has open.
fds_of() {
  local n least=
  for _ in 1 2 3 4 5; do
    n=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
    [ -z "$least" ] || [ "$n" -lt "$least" ] && least=$n
    sleep 0.2
  done
  echo "$least"
}
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
