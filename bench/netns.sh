# shellcheck shell=bash
# A link with a chosen round-trip delay between two network namespaces of this machine, for
# timing the migration as over a real network. This kernel has no netem, so the delay comes
# from a user-space cable: a VDE hub attached to one tap device, and wirefilter joining the
# hub to a second tap device with a delay in one direction.
#
#   bench_link_up DELAY_MS DIR   make the namespaces and the link; files and logs go to DIR
#   bench_link_down              stop the link's processes and delete the namespaces
#
# Layout: namespace $BENCH_NS_SRV holds $BENCH_SRV_ADDR, $BENCH_NS_CLI holds $BENCH_CLI_ADDR;
# each has a veth pair into $BENCH_NS_LINK, where one bridge joins the server's veth with tap
# A (the hub) and another the client's veth with tap B (wirefilter). The addresses come from
# 198.18.0.0/15, the range set aside for benchmarks; no namespace has a route anywhere else.
# wirefilter takes whole milliseconds, so the whole delay is put on one direction.

BENCH_SRV_ADDR=198.18.0.1
BENCH_CLI_ADDR=198.18.0.2

bench_link_up() {
    local delay=$1 dir=$2 ns dev
    BENCH_LINK_DIR=$dir
    BENCH_NS_SRV=migbench-srv-$$ BENCH_NS_CLI=migbench-cli-$$ BENCH_NS_LINK=migbench-link-$$
    mkdir -p "$dir"
    for ns in "$BENCH_NS_SRV" "$BENCH_NS_CLI" "$BENCH_NS_LINK"; do
        ip netns add "$ns" && ip -n "$ns" link set lo up || return 1
    done
    local L=$BENCH_NS_LINK
    ip -n "$L" link add s1 type veth peer name s0 netns "$BENCH_NS_SRV" &&
        ip -n "$L" link add c1 type veth peer name c0 netns "$BENCH_NS_CLI" &&
        ip -n "$BENCH_NS_SRV" addr add "$BENCH_SRV_ADDR/24" dev s0 &&
        ip -n "$BENCH_NS_SRV" link set s0 up &&
        ip -n "$BENCH_NS_CLI" addr add "$BENCH_CLI_ADDR/24" dev c0 &&
        ip -n "$BENCH_NS_CLI" link set c0 up &&
        ip -n "$L" link add brs type bridge &&
        ip -n "$L" link add brc type bridge &&
        ip -n "$L" tuntap add tapa mode tap &&
        ip -n "$L" tuntap add tapb mode tap &&
        ip -n "$L" link set s1 master brs &&
        ip -n "$L" link set tapa master brs &&
        ip -n "$L" link set c1 master brc &&
        ip -n "$L" link set tapb master brc || return 1
    for dev in s1 c1 tapa tapb brs brc; do
        ip -n "$L" link set "$dev" up || return 1
    done
    ip netns exec "$L" vde_switch --daemon --hub --tap tapa --sock "$dir/switch" \
        --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1 || return 1
    local waited
    for ((waited = 0; waited < 50; waited++)); do
        [[ -e "$dir/switch/ctl" || -S "$dir/switch/ctl" ]] && break
        sleep 0.1
    done
    # wirefilter ends at the end of its standard input, hence the endless sleep before it;
    # the shell leads a process group of its own, so the pair stops by that group's id.
    ip netns exec "$L" setsid -f sh -c \
        "echo \$\$ >'$dir/wirefilter.pgid'; sleep infinity | wirefilter -v '$dir/switch:tap://tapb' -d LR$delay" \
        </dev/null >"$dir/wirefilter.log" 2>&1 || return 1
    for ((waited = 0; waited < 50; waited++)); do
        ip netns exec "$BENCH_NS_CLI" ping -c 1 -W 1 "$BENCH_SRV_ADDR" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "the delayed link does not carry packets; see $dir/*.log" >&2
    return 1
}

bench_link_down() {
    local dir=${BENCH_LINK_DIR:-} pid ns
    if [[ -n "$dir" ]]; then
        if [[ -s "$dir/wirefilter.pgid" ]]; then
            pid=$(cat "$dir/wirefilter.pgid")
            kill -- "-$pid" 2>/dev/null || true
        fi
        if [[ -s "$dir/switch.pid" ]]; then
            pid=$(cat "$dir/switch.pid")
            kill "$pid" 2>/dev/null || true
        fi
    fi
    for ns in "${BENCH_NS_SRV:-}" "${BENCH_NS_CLI:-}" "${BENCH_NS_LINK:-}"; do
        [[ -z "$ns" ]] || ip netns del "$ns" 2>/dev/null || true
    done
    unset BENCH_NS_SRV BENCH_NS_CLI BENCH_NS_LINK BENCH_LINK_DIR
}
