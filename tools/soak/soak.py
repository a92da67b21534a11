#!/usr/bin/env python3
"""A long randomized run of several nodes, each on a lab host of its own, with
the invariants a network of nodes must keep checked during the run and at its
end. Run through scripts/soak (which builds and enters a private network
namespace first); see the README's "Soak test".

One seed fixes the whole schedule (operations, mining, partitions, kills,
link impairment windows, hostile requests); the schedule is printed at the
start and written into the run directory, and `--seed S` replays it. What the
nodes answer (and so which item or cell a later transfer names) depends on
timing and is not part of the schedule.
"""
import argparse
import collections
import decimal
import hashlib
import http.client
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Every node serves the same port on its own host, outside the ports the
# neighbour scan probes (5001-5003): nodes learn their peers only from the
# soak, and always through the relays.
API_PORT = 5101
WALLET_PORT = 8101
RELAY_BASE = 7100  # 127.0.0.1:RELAY_BASE+k on every host leads to node k
RESOLUTION_PERIOD_S = 45  # the nodes' own conflict-resolution period
UNITS = 100_000_000
BURN_ADDRESS = "1111111111111111111114oLvT2"
WALLETS = 20
WARMUP_BUDGET_S = 30  # the part of the run's minutes that start-up and funding take
# A resolution-9 H3 cell; claims take cells of the same base cell with random
# digits, all valid cells.
H3_TEMPLATE = 0x8928308280FFFFF
# Memory and descriptor drift: a node's figure may grow to 1.2 times its value
# at the first minute, or by this much, whichever is more (a node holds about a
# dozen descriptors and some MiB, where one connection or one buffer more is
# already a fifth).
# A sanitizer build's node holds several times a release node's memory for
# the same work (ThreadSanitizer's shadow memory: 60-100 MiB where a release
# node holds 14-17 MiB), so its runs pass --memory-factor and the slack in
# MiB grows by that factor; the 1.2 ratio and the descriptors' slack stay.
RSS_SLACK_KIB = 8 * 1024
FD_SLACK = 8

OP_KINDS = ["payment", "claim", "transfer-land", "mint", "transfer-item", "play-reward"]
OP_WEIGHTS = [45, 12, 8, 12, 8, 15]
HOSTILE_KINDS = ["oversized", "malformed-tx", "malformed-blocks", "bad-peer", "garbage", "slow-client"]

T0 = time.monotonic()
_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(f"[{time.monotonic() - T0:7.1f}s] {text}", flush=True)


# -- the schedule -------------------------------------------------------------


def h3_cell(rng):
    """A random resolution-9 cell under the template's base cell."""
    h = H3_TEMPLATE
    for k in range(1, 10):
        shift = 45 - 3 * k
        h = (h & ~(0x7 << shift)) | (rng.randrange(7) << shift)
    return f"{h:x}"


def make_schedule(seed, minutes, n):
    """Everything the run will do, as a function of (seed, minutes, n) only."""
    rng = random.Random(seed)
    length = max(60.0, minutes * 60.0 - WARMUP_BUDGET_S)
    cells = sorted({h3_cell(rng) for _ in range(60)})

    ops = []
    t = 1.0
    while t < length:
        kind = rng.choices(OP_KINDS, OP_WEIGHTS)[0]
        # Node wallets (0..n-1) hold the block rewards: they send half the
        # payments, with larger values.
        rich = rng.random() < 0.5
        sender = rng.randrange(n) if rich else rng.randrange(WALLETS)
        recipient = rng.randrange(WALLETS - 1)
        if recipient >= sender:
            recipient += 1
        units = rng.randrange(UNITS, 5 * UNITS) if rich else rng.randrange(UNITS // 100, 2 * UNITS)
        ops.append({
            "t": round(t, 2), "kind": kind, "node": rng.randrange(n), "sender": sender, "recipient": recipient,
            "units": units, "fee": rng.choice([0, 0, 1000, 50000]), "cell": rng.choice(cells),
            "item_kind": rng.choice(["sword", "shield", "boat", "lamp"]), "pick": rng.random(),
            "reward_units": rng.randrange(UNITS // 100, UNITS // 2),
        })
        t += rng.uniform(0.45, 1.25)

    mining = []
    t = 2.0
    while t < length:
        r = rng.random()
        kind = "mine" if r < 0.9 else ("loop-start" if r < 0.95 else "loop-stop")
        mining.append({"t": round(t, 2), "kind": kind, "node": rng.randrange(n)})
        t += rng.uniform(2.0, 5.0)

    # Disruptions run one after another: each heal is followed by a wait for
    # convergence before the next one starts. The deck holds each kind once and
    # is dealt again, shuffled, while time is left.
    disruptions = []
    t = 12.0
    deck = []
    placed_in_deal = True
    while True:
        if not deck:
            if not placed_in_deal:
                break  # a whole deal found no room left
            placed_in_deal = False
            deck = ["split2", "split3", "kill", "kill", "term"]
            rng.shuffle(deck)
            # One node is cut off once, early, when the most time is left.
            if not disruptions:
                deck.insert(rng.randrange(2), "lag")
        kind = deck.pop(0)
        node = rng.randrange(n)
        if kind in ("split2", "split3"):
            groups_n = 2 if kind == "split2" or n < 3 else 3
            order = list(range(n))
            rng.shuffle(order)
            cuts = sorted(rng.sample(range(1, n), groups_n - 1))
            groups = [sorted(order[a:b]) for a, b in zip([0] + cuts, cuts + [n])]
            # On two sides of the split, one wallet spends 60 percent of its
            # balance twice, and two wallets claim one cell: after the heal
            # one of each pair must leave the pools with its log line.
            spender = rng.randrange(WALLETS)
            others = [w for w in range(WALLETS) if w != spender]
            ev = {"kind": "split", "groups": groups, "hold_s": round(rng.uniform(15, 25), 1),
                  "double_spend": {"sender": spender, "recipients": rng.sample(others, 2)},
                  "double_claim": {"wallets": rng.sample(range(WALLETS), 2), "cell": h3_cell(rng)}}
            est = ev["hold_s"] + 8
        elif kind == "lag":
            # Mining at difficulty 5 takes most of the processors while it
            # lasts, so the cut is bounded in time as well as in blocks.
            ev = {"kind": "lag", "node": node, "hold_s": round(min(600.0, 0.33 * length), 1), "target_blocks": 300}
            est = ev["hold_s"] + 10
        else:
            # The node is stopped right after it answered 201 for a payment:
            # the answer promised that the payment is on its disk.
            sender = rng.randrange(WALLETS)
            ev = {"kind": kind, "node": node, "down_s": round(rng.uniform(2, 8), 1),
                  "last_payment": {"sender": sender, "recipient": (sender + 1 + rng.randrange(WALLETS - 1)) % WALLETS,
                                   "units": rng.randrange(UNITS // 100, UNITS // 10)}}
            est = ev["down_s"] + 8
        if t + est > length - 5:
            continue  # no room for this one: a shorter one may fit
        ev["t"] = round(t, 1)
        disruptions.append(ev)
        placed_in_deal = True
        t += est + rng.uniform(2, 6)

    impairments = []
    t = rng.uniform(15, 40)
    while t + 25 < length:
        d = rng.uniform(25, 45)
        impairments.append({
            "t": round(t, 1), "until": round(min(t + d, length - 5), 1),
            "delay_ms": rng.randrange(5, 60), "jitter_ms": rng.randrange(0, 80),
            "reset_p": round(rng.uniform(0.02, 0.06), 3), "stall_p": round(rng.uniform(0.005, 0.02), 3),
            "stall_s": round(rng.uniform(2, 4), 1),
            # For tc netem, when the kernel has it.
            "loss_pct": round(rng.uniform(1, 4), 1), "reorder_pct": rng.randrange(10, 30),
        })
        t += d + rng.uniform(20, 40)

    hostile = []
    t = 3.0
    while t < length:
        hostile.append({"t": round(t, 1), "kind": rng.choice(HOSTILE_KINDS), "node": rng.randrange(n)})
        t += rng.uniform(4.0, 9.0)

    return {"seed": seed, "minutes": minutes, "nodes": n, "length_s": length, "cells": cells, "ops": ops,
            "mining": mining, "disruptions": disruptions, "impairments": impairments, "hostile": hostile}


def schedule_digest(schedule):
    return hashlib.sha256(json.dumps(schedule, sort_keys=True).encode()).hexdigest()[:16]


# -- amounts and the chain walk -------------------------------------------------


def varnak_text(units):
    """The amount text the node and varnak-cli read (at most eight decimals)."""
    whole, rest = divmod(units, UNITS)
    return f"{whole}" if rest == 0 else f"{whole}.{rest:08d}".rstrip("0")


def units_of(text):
    return int(decimal.Decimal(text) * UNITS)


def chain_blocks(chain_json):
    doc = json.loads(chain_json)
    return doc.get("chain") or []


def walk_balances(blocks):
    """Balances by address after every transaction of the chain: the
    recipient gains the value; the sender (a real address: not the block
    reward's or the oracle's sender text) pays the value and the fee."""
    bal = collections.defaultdict(int)
    for b in blocks:
        for t in b.get("transactions") or []:
            sender = t.get("sender_blockchain_address", "")
            bal[t.get("recipient_blockchain_address", "")] += t.get("value", 0)
            if sender not in ("THE BLOCKCHAIN", "GAME ORACLE"):
                bal[sender] -= t.get("value", 0) + t.get("fee", 0)
    return bal


# What pool re-filtering (after a block, an adopted chain or a restart) logs
# for a transaction it drops; each names what it can.
DROP_PATTERNS = [
    ("balance", re.compile(r"Havuzdan elendi \(yetersiz bakiye\): (\S+) -> (\S+) \((\S+) VARNAK\)")),
    ("budget", re.compile(r"Havuzdan elendi \(oyun bütçesi aşımı\): (\S+) VARNAK")),
    ("cell", re.compile(r"Havuzdan elendi \((?:hücre sahiplenilmiş|devir geçersiz)\): (\S+)")),
    ("item", re.compile(r"Havuzdan elendi \(eşya devri geçersiz\): (\S+)")),
    ("hash", re.compile(r"Havuzdan elendi \(.*\): ([0-9a-f]{64})$")),
]


def drop_marks(lines):
    """The set of things the drop lines of a log name."""
    marks = set()
    for line in lines:
        for kind, pat in DROP_PATTERNS:
            m = pat.search(line)
            if not m:
                continue
            if kind == "balance":
                marks.add(("balance", m.group(1), m.group(2), units_of(m.group(3))))
            elif kind == "budget":
                marks.add(("budget", units_of(m.group(1))))
            else:
                marks.add((kind, m.group(1)))
            break
    return marks


def drop_explains(tx, marks):
    """Whether a drop line names this accepted transaction."""
    if tx["kind"] == "play-reward":
        return ("budget", tx["units"]) in marks or ("hash", tx["hash"]) in marks
    if tx["kind"] in ("claim", "transfer-land") and ("cell", tx["cell"]) in marks:
        return True
    if tx["kind"] == "transfer-item" and ("item", tx["item"]) in marks:
        return True
    return ("balance", tx["sender"], tx["recipient"], tx["units"]) in marks or ("hash", tx["hash"]) in marks


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1)))))
    return v[k]


# -- processes, HTTP ------------------------------------------------------------


def run(cmd, limit=10, check=True):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=limit, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {r.returncode}: {r.stdout.strip()}")
    return r


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNAK_") or k == "VARNAK_NETNS"}
    env.update(extra or {})
    return env


def http_call(hostport, method, path, body=None, timeout=10.0, headers=None):
    host, port = hostport.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        h = dict(headers or {})
        if body is not None:
            h.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException) as e:
        return None, str(e).encode()
    finally:
        conn.close()


def bip39_mnemonic(rng):
    """A 12-word English BIP-39 mnemonic from 128 bits of the generator."""
    with open(os.path.join(ROOT, "src", "wallet", "english.txt")) as f:
        words = f.read().split()
    entropy = bytes(rng.randrange(256) for _ in range(16))
    bits = int.from_bytes(entropy, "big") << 4 | hashlib.sha256(entropy).digest()[0] >> 4
    return " ".join(words[(bits >> (11 * (11 - i))) & 0x7FF] for i in range(12))


# -- the lab --------------------------------------------------------------------


class Lab:
    """n hosts, each a network namespace held by a sleeping child, on one data
    segment 10.231.0.0/24 (host i is 10.231.0.(i+1)) made of bridges in the
    soak's namespace, plus a point-to-point control link per host
    (169.254.231.(4i+1) here, .(4i+2) on the host) over which the soak talks
    to the host's node whatever the segment does. Splitting moves hosts' links
    onto other bridges; a cut takes a host's link down."""

    def __init__(self, n):
        self.n = n
        tag = str(os.getpid() % 100000)
        self.bridges = [f"sbr{tag}g{g}" for g in range(3)]
        self.ports = [f"sd{tag}x{i}" for i in range(n)]
        self.controls = [f"sc{tag}x{i}" for i in range(n)]
        self.holders = []
        self.groups = [list(range(n))]
        self.cut_hosts = set()

    def ns(self, i):
        return f"/proc/{self.holders[i].pid}/ns/net"

    def inside(self, i, cmd, limit=10):
        return run(["nsenter", f"--net={self.ns(i)}", "--"] + cmd, limit)

    def create(self):
        for br in self.bridges:
            run(["ip", "link", "add", br, "type", "bridge"])
            run(["ip", "link", "set", br, "up"])
        own = os.readlink("/proc/self/ns/net")
        for i in range(self.n):
            holder = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "unshare", "--net", "--", "sleep", "1000000"],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.holders.append(holder)
            deadline = time.monotonic() + 10
            while True:
                try:
                    if os.readlink(f"/proc/{holder.pid}/ns/net") != own:
                        break
                except OSError:
                    pass
                if time.monotonic() > deadline or holder.poll() is not None:
                    raise RuntimeError(f"host {i}: no network namespace of its own (unshare --net)")
                time.sleep(0.02)
            pid = str(holder.pid)
            for cmd in (
                ["ip", "link", "add", self.ports[i], "type", "veth", "peer", "name", "data0", "netns", pid],
                ["ip", "link", "set", self.ports[i], "master", self.bridges[0]],
                ["ip", "link", "set", self.ports[i], "up"],
                ["ip", "link", "add", self.controls[i], "type", "veth", "peer", "name", "ctl0", "netns", pid],
                ["ip", "addr", "add", f"169.254.231.{4 * i + 1}/30", "dev", self.controls[i]],
                ["ip", "link", "set", self.controls[i], "up"],
            ):
                run(cmd)
            for cmd in (
                ["ip", "link", "set", "lo", "up"],
                ["ip", "addr", "add", f"10.231.0.{i + 1}/24", "dev", "data0"],
                ["ip", "link", "set", "data0", "up"],
                ["ip", "addr", "add", f"169.254.231.{4 * i + 2}/30", "dev", "ctl0"],
                ["ip", "link", "set", "ctl0", "up"],
                # A host whose link is down has no route into the segment, and
                # a silent neighbour is given up after three probes 100 ms apart.
                ["sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/data0/ignore_routes_with_linkdown"],
                ["sh", "-c", "echo 100 > /proc/sys/net/ipv4/neigh/data0/retrans_time_ms"],
            ):
                self.inside(i, cmd)

    def flush_neighbours(self):
        for i in range(self.n):
            self.inside(i, ["ip", "neigh", "flush", "dev", "data0"])

    def split(self, groups):
        for g, members in enumerate(groups):
            for i in members:
                run(["ip", "link", "set", self.ports[i], "master", self.bridges[g]])
        self.groups = [list(m) for m in groups]
        self.flush_neighbours()

    def cut(self, i):
        run(["ip", "link", "set", self.ports[i], "down"])
        self.cut_hosts.add(i)
        self.flush_neighbours()

    def heal(self):
        for i in range(self.n):
            run(["ip", "link", "set", self.ports[i], "master", self.bridges[0]])
            run(["ip", "link", "set", self.ports[i], "up"])
        self.groups = [list(range(self.n))]
        self.cut_hosts.clear()
        self.flush_neighbours()

    def netem_probe(self):
        """None when tc netem works on a host's link, else why not."""
        r = run(["nsenter", f"--net={self.ns(0)}", "--", "tc", "qdisc", "add", "dev", "data0", "root", "netem",
                 "delay", "1ms"], 10, check=False)
        if r.returncode != 0:
            return r.stdout.strip() or f"exit {r.returncode}"
        run(["nsenter", f"--net={self.ns(0)}", "--", "tc", "qdisc", "del", "dev", "data0", "root"], 10, check=False)
        return None

    def netem(self, profile):
        for i in range(self.n):
            if profile is None:
                run(["nsenter", f"--net={self.ns(i)}", "--", "tc", "qdisc", "del", "dev", "data0", "root"], 10,
                    check=False)
            else:
                self.inside(i, ["tc", "qdisc", "replace", "dev", "data0", "root", "netem", "delay",
                                f"{profile['delay_ms']}ms", f"{profile['jitter_ms']}ms", "loss",
                                f"{profile['loss_pct']}%", "reorder", f"{profile['reorder_pct']}%", "50%"])

    def destroy(self):
        for h in self.holders:
            if h.poll() is None:
                h.kill()
                h.wait()
        for br in self.bridges:
            run(["ip", "link", "del", br], check=False)


# -- nodes ----------------------------------------------------------------------


class Node:
    def __init__(self, soak, i):
        self.soak = soak
        self.i = i
        self.dir = os.path.join(soak.run_dir, f"node{i}")
        self.data_dir = os.path.join(self.dir, "data")
        self.log_path = os.path.join(self.dir, "node.log")
        self.api = f"169.254.231.{4 * i + 2}:{API_PORT}"
        self.proc = None
        self.up = False
        self.expected_exit = False
        self.starts = 0
        self.restarts = []  # {"how", "height_before", "loaded", "ok"}
        self.unexpected_exits = []
        os.makedirs(self.dir, exist_ok=True)

    def peer_name(self, k):
        return f"127.0.0.1:{RELAY_BASE + k}"

    def start(self):
        s = self.soak
        self.starts += 1
        with open(self.log_path, "ab") as f:
            f.write(f"=== soak: start {self.starts} ===\n".encode())
        log = open(self.log_path, "ab")
        args = ["setpriv", "--pdeathsig", "KILL", "nsenter", f"--net={s.lab.ns(self.i)}", "--", s.node_binary,
                "-data-dir", self.data_dir, "-dns=false", "-bootstrap=", "-node-bind", "0.0.0.0",
                "-blockchain-port", str(API_PORT), "-wallet-port", str(WALLET_PORT), "-metrics-bind=",
                "-game-oracle-pubkey", s.oracle_public_key, "-peer", self.peer_name((self.i + 1) % s.n)]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     env=clean_env({"VARNAK_GAME_FORK_HEIGHT": "1"}))
        log.close()
        self.expected_exit = False
        deadline = time.monotonic() + 30 * s.slow
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"node {self.i} ended during start-up (status {self.proc.returncode}); "
                                   f"log: {self.log_path}")
            code, _ = http_call(self.api, "GET", "/block/latest", timeout=2)
            if code == 200:
                self.up = True
                return
            time.sleep(0.1)
        raise RuntimeError(f"node {self.i} did not answer within {30 * s.slow:.0f} s; log: {self.log_path}")

    def announce_peers(self):
        for k in range(self.soak.n):
            if k != self.i:
                code, body = http_call(self.api, "POST", "/peers", json.dumps({"address": self.peer_name(k)}))
                if code != 201:
                    say(f"node {self.i}: POST /peers answered {code} {body[:100]!r}")

    def stop(self, sig, limit):
        """Sends sig and waits for the end; the exit status, or None when it had
        to be killed."""
        self.expected_exit = True
        self.up = False
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def tip(self, timeout=5):
        code, body = http_call(self.api, "GET", "/block/latest", timeout=timeout)
        if code != 200:
            return None
        try:
            v = json.loads(body)
            return (v["height"], v["hash"])
        except (ValueError, KeyError, TypeError):
            return None

    def log_lines(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return [l[20:] if re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", l) else l
                        for l in f.read().splitlines()]
        except OSError:
            return []

    def segments(self):
        segs, cur = [], None
        for l in self.log_lines():
            if l.startswith("=== soak: start "):
                cur = []
                segs.append(cur)
            elif cur is not None:
                cur.append(l)
        return segs

    def sample(self):
        """(VmRSS KiB, open descriptors) of the running process."""
        if not self.up or self.proc is None:
            return None
        pid = self.proc.pid
        try:
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            return rss, fds
        except (OSError, StopIteration, ValueError):
            return None


# -- the run --------------------------------------------------------------------


class Soak:
    def __init__(self, args, build_dir):
        self.args = args
        self.n = args.nodes
        self.slow = args.slow
        self.rss_slack_kib = RSS_SLACK_KIB * args.memory_factor
        self.node_binary = os.path.join(build_dir, "varnakchain")
        self.cli_binary = os.path.join(build_dir, "varnak-cli")
        self.run_dir = tempfile.mkdtemp(prefix="varnak-soak-")
        self.schedule = make_schedule(args.seed, args.minutes, self.n)
        self.lab = Lab(self.n)
        self.nodes = []
        self.relays = []
        self.breaches = []
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.op_lock = threading.Lock()
        self.mine_lock = threading.Lock()
        self.looping = None  # the node whose mining loop is on
        self.t_start = None  # start of the schedule (monotonic)
        self.netem_reason = None
        self.use_netem = False
        # Figures.
        self.op_counts = {k: collections.Counter() for k in OP_KINDS}
        self.accepted = []
        self.mine_counts = collections.Counter()
        self.hostile_counts = collections.Counter()
        self.heals = []  # (what, seconds)
        self.rejoins = []
        self.partitions = 0
        self.conflicts = 0
        self.side_miners = []
        self.kills = 0
        self.clean_restarts = 0
        self.lag_figure = None
        self.samples = collections.defaultdict(list)  # node -> [(t, rss, fds)]
        self.burst = None  # {"exclude": i, "until": t, "target": n, "mined": 0}
        self.events_skipped = 0
        # What the ops stream has seen the nodes accept.
        self.cells_of = collections.defaultdict(list)  # wallet -> cells its claims were accepted for
        self.items = {}  # item id -> wallet that owns it as far as accepted transfers go

    def breach(self, text):
        with self.lock:
            self.breaches.append(text)
        say(f"BREACH: {text}")

    def now(self):
        return time.monotonic() - self.t_start

    def wait_until(self, t):
        """Sleeps until schedule time t; False when the run is stopping."""
        while not self.stop_event.is_set():
            left = t - self.now()
            if left <= 0:
                return True
            self.stop_event.wait(min(left, 0.5))
        return False

    def up_nodes(self):
        return [nd for nd in self.nodes if nd.up]

    # -- varnak-cli --

    def cli(self, args, wallet=None, node=None, limit=60):
        env = clean_env()
        extra = []
        if wallet is not None:
            env["VARNAK_WALLET_MNEMONIC"] = self.wallets[wallet]["mnemonic"]
            extra = ["--account", "0", "--index", str(self.wallets[wallet]["index"])]
        if node is not None:
            extra.append(f"--node=http://{node.api}")
        try:
            r = subprocess.run([self.cli_binary] + args + extra, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=limit * self.slow, env=env)
            return r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired:
            return -1, "", "timed out"

    # -- start-up --

    def start(self):
        say(f"run directory: {self.run_dir}")
        with open(os.path.join(self.run_dir, "schedule.json"), "w") as f:
            json.dump(self.schedule, f, indent=1)
        self.lab.create()
        why = self.lab.netem_probe()
        self.use_netem = why is None
        self.netem_reason = why
        say("link impairment: " + ("tc netem on the hosts' links" if self.use_netem else
                                  f"userspace TCP relay (tc netem unavailable: {why})"))
        oracle_file = os.path.join(self.run_dir, "oracle.key")
        code, out, err = self.cli(["key", "generate", oracle_file, "--json"])
        if code != 0:
            raise RuntimeError(f"varnak-cli key generate: {err}")
        self.oracle_file = oracle_file
        self.oracle_public_key = json.loads(out)["public_key"]
        for i in range(self.n):
            self.start_relay(i)
        for i in range(self.n):
            self.nodes.append(Node(self, i))
            self.nodes[-1].start()
        for nd in self.nodes:
            nd.announce_peers()
        self.make_wallets()

    def start_relay(self, i):
        control = os.path.join(self.run_dir, f"relay{i}.json")
        with open(control, "w") as f:
            json.dump({}, f)
        routes = []
        for k in range(self.n):
            routes += ["--route", f"{RELAY_BASE + k}:10.231.0.{k + 1}:{API_PORT}"]
        p = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "nsenter", f"--net={self.lab.ns(i)}", "--",
                              sys.executable, os.path.join(HERE, "relay.py"), "--control", control,
                              "--seed", str(self.args.seed * 100 + i)] + routes,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        ready, _, _ = select.select([p.stdout], [], [], 15)
        line = p.stdout.readline().decode() if ready else ""
        if "relay ready" not in line:
            p.kill()
            raise RuntimeError(f"relay of host {i} did not start: {line!r}")
        self.relays.append((p, control))

    def make_wallets(self):
        """Wallets 0..n-1 are the nodes' own (their block rewards); the others
        are indexes of one mnemonic drawn from the seed."""
        rng = random.Random(self.args.seed ^ 0x5EED)
        soak_mnemonic = bip39_mnemonic(rng)
        self.wallets = []
        for i in range(WALLETS):
            if i < self.n:
                with open(os.path.join(self.nodes[i].data_dir, "standalone_wallet.json")) as f:
                    w = {"mnemonic": json.load(f)["mnemonic"], "index": 0}
            else:
                w = {"mnemonic": soak_mnemonic, "index": i}
            self.wallets.append(w)
            code, out, err = self.cli(["address", "--json"], wallet=i)
            if code != 0:
                raise RuntimeError(f"varnak-cli address: {err}")
            w["address"] = json.loads(out)["blockchain_address"]
        banner = [l for l in self.nodes[0].log_lines() if l.startswith("Blockchain Adresi: ")]
        if banner and banner[-1].split(": ", 1)[1] != self.wallets[0]["address"]:
            raise RuntimeError("node 0's reward address is not the address of its wallet's mnemonic")

    def mine(self, node):
        # One proof of work of the soak's at a time: two searches at once
        # share the processors and one of them ends stale anyway.
        with self.mine_lock:
            code, body = http_call(node.api, "POST", "/mine", timeout=300 * self.slow)
        ok = code == 200 and b'"success"' in body
        with self.lock:
            self.mine_counts["attempted"] += 1
            self.mine_counts["success" if ok else "failed"] += 1
        return ok

    def converge(self, limit, nodes=None):
        """Seconds until every running node (or those given) holds one tip, or
        None after the limit."""
        t0 = time.monotonic()
        while time.monotonic() - t0 < limit:
            group = nodes if nodes is not None else self.up_nodes()
            tips = [nd.tip() for nd in group]
            if tips and None not in tips and len(set(tips)) == 1:
                return time.monotonic() - t0
            time.sleep(0.25)
        return None

    def warm_up(self):
        """Two blocks from every node, then each node pays the soak wallets
        it funds, and one block takes the payments."""
        limit = 2 * RESOLUTION_PERIOD_S * self.slow
        for rnd in range(2):
            for nd in self.nodes:
                if not self.mine(nd):
                    raise RuntimeError(f"warm-up: node {nd.i} could not mine")
                if self.converge(limit) is None:
                    raise RuntimeError("warm-up: the nodes did not come to one chain")
        for w in range(self.n, WALLETS):
            funder = w % self.n
            self.op({"kind": "payment", "node": funder, "sender": funder, "recipient": w, "units": 10 * UNITS,
                     "fee": 0})
        self.mine(self.nodes[0])
        if self.converge(limit) is None:
            raise RuntimeError("warm-up: the nodes did not come to one chain")

    # -- the operations stream --

    def pick_node(self, i):
        for k in range(self.n):
            nd = self.nodes[(i + k) % self.n]
            if nd.up:
                return nd
        return None

    def op(self, o):
        """One transaction through varnak-cli; its exit status. The ops stream
        and the disruption track both send: one at a time."""
        with self.op_lock:
            return self.op_locked(o)

    def op_locked(self, o):
        kind = o["kind"]
        node = self.pick_node(o["node"])
        if node is None:
            return
        s = o["sender"]
        sender = self.wallets[s]["address"]
        recipient = self.wallets[o["recipient"]]["address"]
        fee = ["--fee", varnak_text(o["fee"])] if o["fee"] else []
        rec = {"kind": kind, "node": node.i, "sender": sender, "recipient": recipient, "units": o["units"],
               "cell": None, "item": None, "t": round(self.now(), 1) if self.t_start else 0.0}
        if kind == "payment":
            args = ["send", recipient, varnak_text(o["units"])] + fee
        elif kind == "claim":
            rec.update(recipient=BURN_ADDRESS, units=UNITS, cell=o["cell"])
            args = ["claim", o["cell"]] + fee
        elif kind == "transfer-land":
            owned = self.cells_of[s][1:]  # the first claim is the capital
            if not owned:
                return
            cell = owned[int(o["pick"] * len(owned))]
            rec.update(units=0, cell=cell)
            args = ["transfer-land", cell, recipient] + fee
        elif kind == "mint":
            rec.update(recipient=BURN_ADDRESS, units=UNITS // 4)
            args = ["mint", o["item_kind"]] + fee
        elif kind == "transfer-item":
            mine = sorted(i for i, w in self.items.items() if w == s)
            if not mine:
                return
            item = mine[int(o["pick"] * len(mine))]
            rec.update(units=0, item=item)
            args = ["transfer-item", item, recipient] + fee
        else:  # play-reward
            rec.update(sender="GAME ORACLE", units=o["reward_units"])
            args = ["play-reward", recipient, varnak_text(o["reward_units"]), "--payload",
                    json.dumps({"match": int(o["pick"] * 1e6)}), "--oracle-key-file", self.oracle_file]
        self.op_counts[kind]["attempted"] += 1
        code, out, err = self.cli(args + ["--json"], wallet=None if kind == "play-reward" else s, node=node)
        if code == 0:
            try:
                rec["hash"] = json.loads(out)["hash"]
            except (ValueError, KeyError):
                self.breach(f"varnak-cli {kind}: success without a hash: {out!r}")
                return code
            self.op_counts[kind]["201"] += 1
            with self.lock:
                self.accepted.append(rec)
            if kind == "claim":
                self.cells_of[s].append(o["cell"])  # a double claim's loser is never transferred: refused
            elif kind == "transfer-land":
                self.cells_of[s].remove(rec["cell"])
                self.cells_of[o["recipient"]].append(rec["cell"])
            elif kind == "mint":
                self.items[rec["hash"]] = s
            elif kind == "transfer-item":
                self.items[rec["item"]] = o["recipient"]
        elif code == 3 or code == -1:
            self.op_counts[kind]["unreachable"] += 1
        elif code == 1:
            self.op_counts[kind]["refused"] += 1
        else:
            self.breach(f"varnak-cli {' '.join(args[:1])}: exit {code}: {err.strip()[:200]}")
        return code

    def ops_stream(self):
        for o in self.schedule["ops"]:
            if not self.wait_until(o["t"]):
                return
            self.op(o)

    # -- mining --

    def mining_stream(self):
        events = list(self.schedule["mining"])
        while not self.stop_event.is_set():
            b = self.burst
            if b is not None:
                if b["mined"] >= b["target"] or time.monotonic() > b["until"]:
                    self.burst = None
                    continue
                # One miner at a time: a block mined elsewhere meanwhile would
                # make its search stale.
                miners = [nd for nd in self.up_nodes() if nd.i != b["exclude"]]
                if miners and self.mine(miners[b["miner"] % len(miners)]):
                    b["mined"] += 1
                elif miners:
                    b["miner"] += 1
                else:
                    time.sleep(0.2)
                continue
            # No search starts in the schedule's last 15 s, and the loop is
            # switched off then: the final checks wait for every search in
            # flight, and a block takes a while at difficulty 5.
            if self.now() > self.schedule["length_s"] - 15:
                if self.looping is not None:
                    http_call(self.looping.api, "POST", "/mine/stop", timeout=10 * self.slow)
                    self.looping = None
                events = []
            if not events:
                self.stop_event.wait(0.5)
                continue
            if self.now() < events[0]["t"]:
                self.stop_event.wait(min(0.2, events[0]["t"] - self.now()))
                continue
            ev = events.pop(0)
            node = self.pick_node(ev["node"])
            # Events that fell due during a burst are dropped, not run at once.
            if node is None or self.now() - ev["t"] > 5:
                continue
            if ev["kind"] == "mine":
                self.mine(node)
            else:
                # The loop runs on one node at a time (once a minute below the
                # economy fork, but at difficulty 5 an attempt takes a while).
                if ev["kind"] == "loop-start" and self.looping is not None and self.looping is not node:
                    http_call(self.looping.api, "POST", "/mine/stop", timeout=10 * self.slow)
                path = "/mine/start" if ev["kind"] == "loop-start" else "/mine/stop"
                code, _ = http_call(node.api, "POST", path, timeout=10 * self.slow)
                self.looping = node if ev["kind"] == "loop-start" else (None if self.looping is node else self.looping)
                with self.lock:
                    self.mine_counts[ev["kind"]] += 1

    # -- hostile traffic --

    def hostile_one(self, kind, node):
        host, port = node.api.rsplit(":", 1)
        expect = {400, 413}
        if kind == "oversized":
            code, _ = http_call(node.api, "POST", "/transactions", b"{" + b" " * (1024 * 1024 + 4096) + b"}",
                                timeout=20 * self.slow)
            # Past its body limit a request is refused: 400 from the handler that
            # cannot read it (or 413), or a close before the whole body is sent.
            expect = {400, 413, None}
        elif kind == "malformed-tx":
            code, _ = http_call(node.api, "POST", "/transactions", b'{"value":"1","fee":1e3,"sender_blockchain')
        elif kind == "malformed-blocks":
            code, _ = http_call(node.api, "POST", "/blocks", b'{"from":-1,"blocks":[{"nonce":[]}]}')
            expect = {400, 409}
        elif kind == "bad-peer":
            code, _ = http_call(node.api, "POST", "/peers", json.dumps({"address": "x:1\n2030/01/01 forged"}))
        elif kind == "garbage":
            code = self.raw_exchange(host, int(port), os.urandom(64) + b"\r\n\r\n", 0)
            expect = {None} | set(range(400, 500))
        else:  # slow-client: a header dribbled a byte at a time, while a read is timed beside it
            started = time.monotonic()
            code = self.raw_exchange(host, int(port), b"GET /block/latest HTTP/1.1\r\nHost: soak\r\nX-Slow: " +
                                     b"a" * 10 + b"\r\n\r\n", 0.1)
            expect = {200, None}
            self.hostile_counts["slow-client-seconds"] += int(time.monotonic() - started)
        t0 = time.monotonic()
        alive = node.tip(timeout=10 * self.slow) is not None or not node.up
        with self.lock:
            self.hostile_counts[kind] += 1
            self.hostile_counts["read-ms-max"] = max(self.hostile_counts["read-ms-max"],
                                                     int((time.monotonic() - t0) * 1000))
        if code not in expect and node.up:
            self.hostile_counts["unexpected"] += 1
            self.breach(f"hostile {kind} to node {node.i}: answered {code}, expected one of {sorted(expect, key=str)}")
        if not alive:
            self.breach(f"node {node.i} stopped answering after hostile {kind}")

    @staticmethod
    def raw_exchange(host, port, data, pause):
        """Sends data (a byte at a time, pause apart, when pause > 0); the
        status code of the answer, or None when the node closed without one."""
        try:
            with socket.create_connection((host, port), timeout=10) as s:
                if pause > 0:
                    for b in data:
                        s.sendall(bytes([b]))
                        time.sleep(pause)
                else:
                    s.sendall(data)
                s.settimeout(10)
                head = s.recv(64)
                m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
                return int(m.group(1)) if m else None
        except OSError:
            return None

    def hostile_stream(self):
        for ev in self.schedule["hostile"]:
            if not self.wait_until(ev["t"]):
                return
            node = self.nodes[ev["node"]]
            if node.up:
                self.hostile_one(ev["kind"], node)

    # -- watching the processes --

    def monitor(self):
        next_sample = 0.0
        while not self.stop_event.wait(1.0):
            for nd in self.nodes:
                p = nd.proc
                if p is not None and not nd.expected_exit and p.poll() is not None:
                    nd.up = False
                    nd.expected_exit = True
                    nd.unexpected_exits.append(p.returncode)
                    self.breach(f"node {nd.i} exited unexpectedly (status {p.returncode}); log: {nd.log_path}")
            if self.now() >= next_sample:
                next_sample = self.now() + 10
                self.take_samples()

    def take_samples(self):
        t = time.monotonic() - self.t_nodes
        for nd in self.nodes:
            s = nd.sample()
            if s:
                with self.lock:
                    self.samples[nd.i].append((t, s[0], s[1]))

    # -- impairment --

    def set_impairment(self, profile):
        if self.use_netem:
            self.lab.netem(profile)
            return
        for _, control in self.relays:
            tmp = control + ".tmp"
            with open(tmp, "w") as f:
                json.dump(profile or {}, f)
            os.replace(tmp, control)

    def impairment_stream(self):
        for w in self.schedule["impairments"]:
            if not self.wait_until(w["t"]):
                return
            self.set_impairment(w)
            say(f"impairment on: delay {w['delay_ms']} ms + up to {w['jitter_ms']} ms per chunk, "
                f"resets {w['reset_p']:.0%}, stalls {w['stall_p']:.1%}")
            if not self.wait_until(w["until"]):
                return
            self.set_impairment(None)
            say("impairment off")

    # -- disruptions (main thread: every node and relay process is its child) --

    def restart(self, nd, how, down_s, last_payment):
        p = last_payment
        answered = self.op({"kind": "payment", "node": nd.i, "sender": p["sender"], "recipient": p["recipient"],
                            "units": p["units"], "fee": 0})
        before = nd.tip()
        if how == "kill":
            nd.stop(signal.SIGKILL, 10)
            self.kills += 1
        else:
            status = nd.stop(signal.SIGTERM, 20 * self.slow)
            self.clean_restarts += 1
            if status != 0:
                self.breach(f"node {nd.i}: a clean stop ended with status {status}")
        say(f"node {nd.i} stopped ({how}) at height {before[0] if before else '?'}, right after varnak-cli "
            f"sent it a payment (status {answered})")
        time.sleep(down_s)
        nd.start()
        nd.announce_peers()
        loaded = None
        for l in nd.segments()[-1]:
            m = re.match(r"Zincir diskten yüklendi: (\d+) blok", l)
            if m:
                loaded = int(m.group(1))
        # A kill may land between a block's publication and its save: at most
        # that one block may be missing after a kill, none after a clean stop.
        need = None if before is None else (before[0] if how == "kill" else before[0] + 1)
        ok = loaded is not None and (need is None or loaded >= need)
        nd.restarts.append({"how": how, "height_before": before[0] if before else None, "loaded": loaded, "ok": ok})
        if not ok:
            self.breach(f"node {nd.i}: restart after {how} loaded {loaded} blocks, held {need} before")
        took = self.converge(2 * RESOLUTION_PERIOD_S * self.slow)
        say(f"node {nd.i} restarted, loaded {loaded} blocks; back on the common tip in "
            f"{'%.1f s' % took if took is not None else 'NEVER'}")
        if took is None:
            self.breach(f"node {nd.i} did not come back to the common tip after its restart")
        else:
            self.rejoins.append(took)

    def conflicting_ops(self, ev):
        """The split's double spend and double claim, one of each pair on
        each of its first two sides, and a block on each side."""
        sides = [self.pick_node(g[0]) for g in ev["groups"][:2]]
        ds = ev["double_spend"]
        code, body = http_call(sides[0].api, "GET",
                               f"/amount?blockchain_address={self.wallets[ds['sender']]['address']}")
        try:
            balance = json.loads(body)["amount_units"] if code == 200 else 0
        except (ValueError, KeyError):
            balance = 0
        results = []
        if balance > 10:
            for k, node in enumerate(sides):
                o = {"kind": "payment", "node": node.i, "sender": ds["sender"], "recipient": ds["recipients"][k],
                     # Unique values, so a drop line names exactly one of them.
                     "units": balance * 6 // 10 - k - 1, "fee": 0}
                results.append(self.op(o))
        dc = ev["double_claim"]
        for k, node in enumerate(sides):
            results.append(self.op({"kind": "claim", "node": node.i, "sender": dc["wallets"][k], "recipient": 0,
                                    "units": UNITS, "fee": 0, "cell": dc["cell"]}))
        # Each side mines its own block (beside the track, which heals when
        # the split's time is up whether or not they are done): the heal then
        # abandons one branch, whose transactions go back to a pool and are
        # judged again.
        th = threading.Thread(target=lambda: [self.mine(node) for node in sides], daemon=True)
        th.start()
        self.side_miners.append(th)
        self.conflicts += 1
        say(f"conflicting operations on both sides: double spend of {varnak_text(balance * 6 // 10)} VARNAK by "
            f"wallet {ds['sender']}, double claim of {dc['cell']}: varnak-cli statuses {results}; each side mines "
            f"a block")

    def heal_and_measure(self, what):
        self.lab.heal()
        limit = 2 * RESOLUTION_PERIOD_S * self.slow
        took = self.converge(limit)
        say(f"healed ({what}): one tip after " + (f"{took:.1f} s" if took is not None else f"more than {limit:.0f} s"))
        if took is None:
            self.breach(f"no convergence within {limit:.0f} s after healing {what}")
        else:
            self.heals.append((what, took))
        return took

    def disruption_track(self):
        for ev in self.schedule["disruptions"]:
            if not self.wait_until(ev["t"]):
                return
            # A slow machine (or build) runs behind the schedule: what would
            # end past the run's length is left out, and counted.
            if self.now() + ev.get("hold_s", ev.get("down_s", 0)) > self.schedule["length_s"] - 5:
                self.events_skipped += 1
                say(f"disruption left out, the run is {self.now() - ev['t']:.0f} s behind: {ev['kind']}")
                continue
            kind = ev["kind"]
            if kind == "split":
                self.partitions += 1
                split_at = self.now()
                self.lab.split(ev["groups"])
                say(f"partition into {len(ev['groups'])} groups {ev['groups']} for {ev['hold_s']} s")
                self.conflicting_ops(ev)
                if not self.wait_until(split_at + ev["hold_s"]):
                    return
                self.heal_and_measure(f"split {ev['groups']}")
            elif kind == "lag":
                lagger = self.nodes[ev["node"]]
                before = lagger.tip()
                self.lab.cut(lagger.i)
                say(f"node {lagger.i} cut off; the others mine up to {ev['target_blocks']} blocks "
                    f"within {ev['hold_s']} s")
                self.burst = {"exclude": lagger.i, "until": time.monotonic() + ev["hold_s"],
                              "target": ev["target_blocks"], "mined": 0, "miner": 0}
                while self.burst is not None and not self.stop_event.is_set():
                    time.sleep(0.2)
                others = [nd.tip() for nd in self.up_nodes() if nd.i != lagger.i]
                behind_tip = lagger.tip()
                best = max((t[0] for t in others if t), default=0)
                behind = best - (behind_tip[0] if behind_tip else (before[0] if before else 0))
                took = self.heal_and_measure(f"node {lagger.i} {behind} blocks behind")
                self.lag_figure = {"node": lagger.i, "behind": behind, "caught_up_s": took,
                                   "cut_s": round(ev["hold_s"], 1)}
            elif kind in ("kill", "term"):
                nd = self.nodes[ev["node"]]
                if not nd.up:
                    self.events_skipped += 1
                    continue
                self.restart(nd, kind, ev["down_s"], ev["last_payment"])
        self.wait_until(self.schedule["length_s"])

    # -- the end --

    def final_checks(self):
        say("final checks: streams stopped; every link healed, every impairment off, mining loops off")
        self.set_impairment(None)
        self.lab.heal()
        for nd in self.up_nodes():
            http_call(nd.api, "POST", "/mine/stop", timeout=10 * self.slow)
        limit = 2 * RESOLUTION_PERIOD_S * self.slow
        took = self.converge(limit)
        if took is None:
            self.breach(f"no convergence within {limit:.0f} s after the last heal")
        else:
            self.heals.append(("end of the run", took))
            say(f"one tip {took:.1f} s after the end of the run")
        # Every node asks its peers for what their pools hold and its own
        # lacks (a conflict-resolution pass, run now rather than within 45 s).
        # Conflicting transactions may then still wait in different pools
        # (each node refuses the other's): a block settles them, and the loser
        # leaves its pool with its log line.
        for rnd in range(3):
            self.exchange_pools()
            fates = self.classify()
            uneven = [tx for tx, fate, _ in fates if fate == "some pools"]
            if not uneven:
                break
            holder = next((nd for nd in self.up_nodes() if self.tx_status(nd, uneven[0]["hash"]) == "pending"), None)
            say(f"{len(uneven)} transactions wait in some pools only; node {holder.i if holder else '?'} mines a block")
            if holder is None or not self.mine(holder) or self.converge(limit) is None:
                break
        self.fates = fates
        tips = {nd.i: nd.tip() for nd in self.up_nodes()}
        self.final_tip = next(iter(tips.values()))
        say(f"final tip {self.final_tip}")

        self.check_transactions()
        self.check_chains()
        self.check_logs()
        self.take_samples()
        self.check_memory()
        self.tip_after_checks = {nd.i: nd.tip() for nd in self.up_nodes()}
        if len(set(self.tip_after_checks.values())) != 1 or self.final_tip not in self.tip_after_checks.values():
            self.breach(f"the tips moved during the final checks: {self.tip_after_checks}")

    def pool_length(self, nd):
        code, body = http_call(nd.api, "GET", "/transactions", timeout=10 * self.slow)
        try:
            return json.loads(body)["length"] if code == 200 else 0
        except (ValueError, KeyError):
            return 0

    def tx_status(self, nd, h):
        code, body = http_call(nd.api, "GET", f"/tx/{h}", timeout=10 * self.slow)
        if code == 404:
            return None
        try:
            return json.loads(body).get("status") if code == 200 else "error"
        except ValueError:
            return "error"

    def exchange_pools(self):
        for nd in self.up_nodes():
            code, _ = http_call(nd.api, "PUT", "/consensus", "", timeout=60 * self.slow)
            if code != 200:
                say(f"node {nd.i}: PUT /consensus answered {code}")

    def classify(self):
        """Where each transaction answered 201 ended: (tx, fate, pooled on)."""
        marks = set()
        for nd in self.nodes:
            marks |= drop_marks(nd.log_lines())
        up = self.up_nodes()
        fates = []
        for tx in self.accepted:
            if self.tx_status(up[0], tx["hash"]) == "confirmed":
                fates.append((tx, "chain", None))
                continue
            pooled = [nd.i for nd in up if self.tx_status(nd, tx["hash"]) == "pending"]
            if len(pooled) == len(up):
                fate = "every pool"
            elif drop_explains(tx, marks):
                fate = "dropped with its line"
            elif pooled:
                fate = "some pools"
            else:
                fate = "lost"
            fates.append((tx, fate, pooled))
        return fates

    def check_transactions(self):
        self.tx_fate = collections.Counter()
        for tx, fate, pooled in self.fates:
            self.tx_fate[fate] += 1
            if fate == "chain":
                self.op_counts[tx["kind"]]["chain"] += 1
            elif fate == "lost":
                self.breach(f"transaction lost: {tx['kind']} {tx['hash']} answered 201 by node {tx['node']} "
                            f"at {tx['t']} s: in no chain, no pool, and no drop line names it")
            elif fate == "some pools":
                self.breach(f"{tx['kind']} {tx['hash']} (201 from node {tx['node']} at {tx['t']} s) waits in the "
                            f"pools of nodes {pooled} only, after the pools were exchanged and a block settled them")

    def check_chains(self):
        """Identical chains on every node, accepted by fresh nodes, and /amount
        equal to the walk of the chain for every wallet."""
        bodies = {}
        for nd in self.up_nodes():
            code, body = http_call(nd.api, "GET", "/chain", timeout=60 * self.slow)
            if code != 200:
                self.breach(f"node {nd.i}: GET /chain answered {code}")
                continue
            bodies[nd.i] = body
        digests = {i: hashlib.sha256(b).hexdigest()[:16] for i, b in bodies.items()}
        if len(set(digests.values())) != 1:
            self.breach(f"the nodes' chains differ: {digests}")
        self.balance_checks = 0
        for i, body in bodies.items():
            blocks = chain_blocks(body)
            bal = walk_balances(blocks)
            for w in [x["address"] for x in self.wallets] + [BURN_ADDRESS]:
                code, ans = http_call(self.nodes[i].api, "GET", f"/amount?blockchain_address={w}")
                got = json.loads(ans).get("amount_units") if code == 200 else None
                self.balance_checks += 1
                if got != bal.get(w, 0):
                    self.breach(f"node {i}: /amount of {w} is {got}, the walk of its chain gives {bal.get(w, 0)}")
        self.chain_blocks = len(chain_blocks(next(iter(bodies.values())))) if bodies else 0
        self.mined_in_chain = collections.Counter()
        if bodies:
            for b in chain_blocks(next(iter(bodies.values()))):
                for t in b.get("transactions") or []:
                    if t.get("sender_blockchain_address") == "THE BLOCKCHAIN":
                        self.mined_in_chain[t.get("recipient_blockchain_address")] += 1
                        break
        self.fresh_checks(bodies)

    def fresh_checks(self, bodies):
        """A node started on the final chain file walks it through its own
        rules; a node started empty syncs it from a peer."""
        self.fresh = {}
        if not bodies:
            return
        src = self.nodes[next(iter(bodies))]
        for name, port, peer in (("file", 5201, None), ("sync", 5202, src.api)):
            d = os.path.join(self.run_dir, f"fresh-{name}")
            os.makedirs(d, exist_ok=True)
            if peer is None:
                shutil.copyfile(os.path.join(src.data_dir, f"blockchain_{API_PORT}.json"),
                                os.path.join(d, f"blockchain_{port}.json"))
            log_path = os.path.join(self.run_dir, f"fresh-{name}.log")
            args = [self.node_binary, "-data-dir", d, "-dns=false", "-bootstrap=", "-node-bind", "127.0.0.1",
                    "-blockchain-port", str(port), "-wallet-port", str(port + 1000), "-metrics-bind=",
                    "-game-oracle-pubkey", self.oracle_public_key]
            if peer:
                args += ["-peer", peer]
            with open(log_path, "ab") as log:
                p = subprocess.Popen(["setpriv", "--pdeathsig", "KILL"] + args, stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=subprocess.STDOUT,
                                     env=clean_env({"VARNAK_GAME_FORK_HEIGHT": "1"}))
            ok = False
            deadline = time.monotonic() + 2 * RESOLUTION_PERIOD_S * self.slow
            line = ""
            while time.monotonic() < deadline and p.poll() is None:
                code, body = http_call(f"127.0.0.1:{port}", "GET", "/chain", timeout=30 * self.slow)
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                walked = re.search(r"Zincir doğrulandı: (\d+) blok", text)
                refused = "kendi kurallarından geçmedi" in text
                if refused:
                    line = "its walk refused the chain"
                    break
                if code == 200 and body == bodies[src.i] and (peer or (walked and int(walked.group(1)) ==
                                                                       self.chain_blocks)):
                    ok = True
                    line = walked.group(0) if peer is None else f"synced {self.chain_blocks} blocks"
                    break
                time.sleep(0.5)
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20 * self.slow)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            self.fresh[name] = ok
            say(f"fresh node ({'started on the final chain file' if name == 'file' else 'synced from a peer'}): "
                f"{'accepts the chain' if ok else 'FAILED'} ({line}; log {log_path})")
            if not ok:
                self.breach(f"a fresh node ({name}) did not accept the final chain; log {log_path}")

    def check_logs(self):
        """Every block a node mined passed its own rules and its peers'; every
        start loaded the chain file and walked it."""
        self.log_figures = collections.Counter()
        bad_patterns = [("pow-reject", "action=mining, status=pow-reject"),
                        ("own-rules", "zincir kendi kurallarından geçmedi"),
                        ("invalid-from-peer", "geçersiz blok gönderdi"),
                        ("save-failed", "HATA: zincir"),
                        ("journal-failed", "havuz günlüğü yazılamadı"),
                        ("file-set-aside", "kullanılamayan zincir dosyası kenara alındı"),
                        # A sanitizer build (VARNAK_BUILD_DIR) reports here.
                        ("tsan", "WARNING: ThreadSanitizer"), ("asan", "ERROR: AddressSanitizer"),
                        ("lsan", "ERROR: LeakSanitizer"), ("ubsan", "runtime error:")]
        for nd in self.nodes:
            segs = nd.segments()
            for k, seg in enumerate(segs):
                text = "\n".join(seg)
                self.log_figures["mined"] += text.count("action=mining, status=success")
                self.log_figures["stale"] += text.count("action=mining, status=stale")
                for name, pat in bad_patterns:
                    c = text.count(pat)
                    if c:
                        self.log_figures[name] += c
                        self.breach(f"node {nd.i} (start {k + 1}): {c} log line(s) with {pat!r}")
                if k > 0 and "Zincir diskten yüklendi" not in text:
                    self.breach(f"node {nd.i} (start {k + 1}) did not load its chain file")
                if "Zincir doğrulandı" in text:
                    self.log_figures["walked"] += 1
                else:
                    self.breach(f"node {nd.i} (start {k + 1}) never finished walking its chain")

    def check_memory(self):
        """Leaks, not bursts: a node's figure at the first minute (the median
        of the samples from 50 to 80 s) against its figure once the run is
        quiet at the end, and against the median of the last third of the
        run. Peaks (a sync, a flood of connections) are reported only."""
        self.memory = {}
        for nd in self.nodes:
            s = self.samples.get(nd.i, [])
            first = [x for x in s if 50 <= x[0] <= 80] or [x for x in s if x[0] >= 60][:1]
            later = [x for x in s if x[0] >= 60]
            if not first or not later:
                continue
            ref_rss = statistics.median(r for _, r, _ in first)
            ref_fd = statistics.median(f for _, _, f in first)
            tail = [x for x in later if x[0] >= later[-1][0] * 2 / 3]
            fig = {"rss0": ref_rss, "rss_end": later[-1][1], "rss_tail": statistics.median(r for _, r, _ in tail),
                   "rss_max": max(r for _, r, _ in later), "fd0": ref_fd, "fd_end": later[-1][2],
                   "fd_tail": statistics.median(f for _, _, f in tail), "fd_max": max(f for _, _, f in later)}
            self.memory[nd.i] = fig
            rss_limit = max(1.2 * ref_rss, ref_rss + self.rss_slack_kib)
            fd_limit = max(1.2 * ref_fd, ref_fd + FD_SLACK)
            for what, key, limit in (("VmRSS (KiB)", "rss", rss_limit), ("open descriptors", "fd", fd_limit)):
                for when in ("end", "tail"):
                    if fig[f"{key}_{when}"] > limit:
                        self.breach(f"node {nd.i}: {what} {'at the end' if when == 'end' else 'over the last third'}"
                                    f" {fig[f'{key}_{when}']:.0f}, limit {limit:.0f} (first minute "
                                    f"{fig[key + '0']:.0f})")

    # -- report --

    def report(self):
        sch = self.schedule
        relay_stats = collections.Counter()
        for _, control in self.relays:
            try:
                with open(control + ".stats") as f:
                    relay_stats.update(json.load(f))
            except (OSError, ValueError):
                pass
        out = []
        out.append(f"soak: seed {sch['seed']}, {sch['minutes']:g} minutes, {self.n} nodes, schedule "
                   f"{schedule_digest(sch)}, slow factor {self.slow:g}")
        out.append(f"  link impairment: {'tc netem' if self.use_netem else 'userspace relay'}"
                   + ("" if self.use_netem else f" (connections {relay_stats['connections']}, resets "
                      f"{relay_stats['resets']}, stalls {relay_stats['stalls']}, refused upstream "
                      f"{relay_stats['refused_upstream']}, {relay_stats['bytes'] // 1024} KiB)"))
        out.append(f"  {'operation':<15}{'attempted':>10}{'201':>8}{'in chain':>10}{'refused':>9}{'unreach.':>10}")
        for k in OP_KINDS:
            c = self.op_counts[k]
            out.append(f"  {k:<15}{c['attempted']:>10}{c['201']:>8}{c['chain']:>10}{c['refused']:>9}"
                       f"{c['unreachable']:>10}")
        mc = self.mine_counts
        out.append(f"  {'/mine':<15}{mc['attempted']:>10}{mc['success']:>8}{sum(self.mined_in_chain.values()):>10}"
                   f"{mc['failed']:>9}{'':>10}   (loop starts {mc['loop-start']}, stops {mc['loop-stop']}; "
                   f"blocks in the final chain, all miners)")
        out.append(f"  final chain: {self.chain_blocks} blocks; mined in the run (log): {self.log_figures['mined']}, "
                   f"stale attempts {self.log_figures['stale']}")
        conv = [t for _, t in self.heals]
        out.append(f"  partitions: {self.partitions}; lag: " + (
            f"node {self.lag_figure['node']} cut {self.lag_figure['cut_s']} s, {self.lag_figure['behind']} blocks "
            f"behind" if self.lag_figure else "none") + f"; kills {self.kills}; clean restarts {self.clean_restarts}; "
            f"restarts that loaded {sum(r['ok'] for nd in self.nodes for r in nd.restarts)}/"
            f"{sum(len(nd.restarts) for nd in self.nodes)}; disruptions skipped {self.events_skipped}")
        out.append("  convergence after heals: " + (
            f"{len(conv)} heals, p50 {percentile(conv, 50):.1f} s, max {max(conv):.1f} s" if conv else "none") +
            f" (limit {2 * RESOLUTION_PERIOD_S * self.slow:.0f} s); after restarts: " + (
            f"p50 {percentile(self.rejoins, 50):.1f} s, max {max(self.rejoins):.1f} s" if self.rejoins else "none"))
        for what, t in self.heals:
            out.append(f"    {t:6.1f} s  {what}")
        f = self.tx_fate
        out.append(f"  transactions answered 201: {len(self.accepted)}: in the final chain {f['chain']}, in every "
                   f"pool {f['every pool']}, dropped with their log line {f['dropped with its line']}, in some pools "
                   f"{f['some pools']}, LOST {f['lost']}")
        hc = self.hostile_counts
        out.append("  hostile: " + ", ".join(f"{k} {hc[k]}" for k in HOSTILE_KINDS) +
                   f"; unexpected answers {hc['unexpected']}; slowest read after one {hc['read-ms-max']} ms")
        out.append(f"  balances: {self.balance_checks} /amount answers equal to the walk of the chain; fresh nodes: "
                   + ", ".join(f"{k} {'accepts' if v else 'REFUSES'}" for k, v in self.fresh.items()))
        out.append(f"  memory and descriptors, first minute to the quiet end (drift = end / first minute; limit "
                   f"1.2x or +{self.rss_slack_kib / 1024:g} MiB / +{FD_SLACK} fds, also for the last third's median; "
                   f"max = peak, reported only):")
        out.append(f"    {'node':<6}{'RSS@1min':>10}{'RSS end':>10}{'RSS max':>10}{'drift':>7}"
                   f"{'fds@1min':>10}{'fds end':>9}{'fds max':>9}{'drift':>7}{'starts':>8}")
        for i, m in sorted(self.memory.items()):
            out.append(f"    {i:<6}{m['rss0'] / 1024:>8.1f}Mi{m['rss_end'] / 1024:>8.1f}Mi{m['rss_max'] / 1024:>8.1f}Mi"
                       f"{m['rss_end'] / m['rss0']:>7.2f}{m['fd0']:>10.0f}{m['fd_end']:>9}{m['fd_max']:>9}"
                       f"{m['fd_end'] / m['fd0']:>7.2f}{self.nodes[i].starts:>8}")
        out.append(f"  invariants broken: {len(self.breaches)}")
        for b in self.breaches:
            out.append(f"    - {b}")
        text = "\n".join(out)
        print(text, flush=True)
        with open(os.path.join(self.run_dir, "report.txt"), "w") as fh:
            fh.write(text + "\n")

    def cleanup(self):
        for nd in self.nodes:
            if nd.proc is not None and nd.proc.poll() is None:
                nd.expected_exit = True
                nd.proc.send_signal(signal.SIGTERM)
                try:
                    nd.proc.wait(20 * self.slow)
                except subprocess.TimeoutExpired:
                    nd.proc.kill()
                    nd.proc.wait()
        for p, _ in self.relays:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.lab.destroy()

    def guarded(self, stream):
        try:
            stream()
        except Exception as e:  # a stream that dies is a fault of the soak: the run fails
            self.breach(f"{stream.__name__} stopped: {type(e).__name__}: {e}")

    def run(self):
        sch = self.schedule
        say(f"soak: seed {sch['seed']}, {sch['minutes']:g} minutes, {self.n} nodes, slow factor {self.slow:g}; "
            f"replay with: scripts/soak --seed {sch['seed']} --minutes {sch['minutes']:g} --nodes {self.n}")
        say(f"schedule {schedule_digest(sch)}: {len(sch['ops'])} operations, {len(sch['mining'])} mining events, "
            f"{len(sch['hostile'])} hostile requests over {sch['length_s']:.0f} s; disruptions:")
        for ev in sch["disruptions"]:
            say(f"    at {ev['t']:6.1f} s  " + json.dumps({k: v for k, v in ev.items() if k != "t"}))
        for w in sch["impairments"]:
            say(f"    impairment {w['t']:.0f}-{w['until']:.0f} s: delay {w['delay_ms']} ms, jitter {w['jitter_ms']} ms,"
                f" resets {w['reset_p']}, stalls {w['stall_p']} ({w['stall_s']} s)")
        failed = False
        try:
            self.t_nodes = time.monotonic()
            self.t_start = time.monotonic()
            self.start()
            self.t_nodes = time.monotonic()
            say(f"{self.n} nodes up; warm-up (blocks for every node, payments to the other wallets)")
            self.warm_up()
            self.t_start = time.monotonic()
            say("schedule starts")
            threads = [threading.Thread(target=self.guarded, args=(f,), daemon=True) for f in
                       (self.ops_stream, self.mining_stream, self.hostile_stream, self.impairment_stream,
                        self.monitor)]
            for th in threads:
                th.start()
            self.disruption_track()
            self.stop_event.set()
            # A proof of work cannot be called back: the final checks wait for
            # every /mine in flight, so that no block lands during them.
            for th in threads + self.side_miners:
                th.join(180 * self.slow)
            self.final_checks()
        except Exception as e:  # the run cannot go on: report what it has
            failed = True
            self.breach(f"the run stopped: {type(e).__name__}: {e}")
            self.stop_event.set()
        finally:
            try:
                if not failed:
                    self.report()
                else:
                    print("\n".join(f"BREACH: {b}" for b in self.breaches), flush=True)
            finally:
                self.cleanup()
        t = os.times()
        cpu = t.children_user + t.children_system
        wall = time.monotonic() - T0
        line = (f"processor time of nodes, relays and clients: {cpu:.0f} s in {wall:.0f} s of wall time "
                f"({cpu / wall:.2f} processors on average)")
        print(line, flush=True)
        if os.path.isdir(self.run_dir):
            with open(os.path.join(self.run_dir, "report.txt"), "a") as fh:
                fh.write(line + "\n")
        if self.breaches:
            print(f"soak FAILED (seed {sch['seed']}); schedule, logs and data directories kept in {self.run_dir}",
                  flush=True)
            return 1
        if self.args.keep:
            print(f"soak passed; run directory kept: {self.run_dir}", flush=True)
        else:
            shutil.rmtree(self.run_dir, ignore_errors=True)
            print("soak passed", flush=True)
        return 0


def main():
    ap = argparse.ArgumentParser(description="a long randomized run of several nodes with invariants")
    ap.add_argument("--seed", type=int, default=None, help="schedule seed (default: drawn and printed)")
    ap.add_argument("--minutes", type=float, default=5.0,
                    help="length of the run, start-up and funding included (default 5); the final checks follow")
    ap.add_argument("--nodes", type=int, default=5, help="nodes, each on a lab host of its own (default 5)")
    ap.add_argument("--slow", type=float, default=float(os.environ.get("VARNAK_SOAK_SLOW", "1")),
                    help="factor for every time limit (a sanitizer build is several times slower); "
                         "default VARNAK_SOAK_SLOW or 1")
    ap.add_argument("--memory-factor", type=float, default=1,
                    help="factor for the memory slack of 8 MiB (a sanitizer build's node holds several times "
                         "the memory of a release one); default 1")
    ap.add_argument("--keep", action="store_true", help="keep the run directory after a passing run")
    ap.add_argument("--print-schedule", action="store_true", help="print the schedule as JSON and exit")
    a = ap.parse_args()
    if a.seed is None:
        a.seed = random.SystemRandom().randrange(1, 2 ** 31)
    if not 2 <= a.nodes <= 20:
        ap.error("--nodes must be 2 to 20")
    if a.minutes < 1:
        ap.error("--minutes must be at least 1")
    if a.slow < 1:
        ap.error("--slow must be at least 1")
    if a.memory_factor < 1:
        ap.error("--memory-factor must be at least 1")
    if a.print_schedule:
        print(json.dumps(make_schedule(a.seed, a.minutes, a.nodes), sort_keys=True))
        return 0
    if os.environ.get("VARNAK_NETNS") != "1":
        print("soak: refusing to start nodes outside a private network namespace; run scripts/soak", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("soak: the lab's namespaces and links need uid 0 (root, or root mapped in a user namespace)",
              file=sys.stderr)
        return 2
    build_dir = os.environ.get("VARNAK_BUILD_DIR") or os.path.join(ROOT, "build")
    for b in ("varnakchain", "varnak-cli"):
        if not os.access(os.path.join(build_dir, b), os.X_OK):
            print(f"soak: {os.path.join(build_dir, b)} is missing", file=sys.stderr)
            return 2
    return Soak(a, build_dir).run()


if __name__ == "__main__":
    sys.exit(main())
