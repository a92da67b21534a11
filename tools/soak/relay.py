#!/usr/bin/env python3
"""A small TCP relay that stands between one lab host's node and its peers.

It runs inside the host's network namespace and listens on 127.0.0.1, one port
per peer node; each accepted connection is forwarded to that node's address on
the lab's data segment. A node of this host names its peers by these loopback
ports, so everything it sends to a peer crosses the relay, and so crosses the
data segment (where the soak cuts links and splits the hosts into groups).

The relay can make the network worse, as told by a control file (JSON, read
twice a second):

  delay_ms   added before each chunk is passed on, in both directions
  jitter_ms  a further random delay of up to this per chunk: chunks of one
             connection keep their order, but connections overtake each other
  reset_p    share of new connections reset at once (a lost SYN/ack pair)
  stall_p    share of new connections accepted and then held silent for
             stall_s seconds before they are reset (a black-holed path)

It writes its counters beside the control file (<control>.stats). Everything
is bounded: at most MAX_CONNECTIONS at once (more are reset), a connect limit
of 5 seconds, and a stall of at most 30 seconds.
"""
import argparse
import asyncio
import json
import os
import random
import socket
import struct
import sys

MAX_CONNECTIONS = 256
CONNECT_LIMIT_S = 5.0
CHUNK = 65536


class Relay:
    def __init__(self, control, seed):
        self.control = control
        self.rng = random.Random(seed)
        self.profile = {"delay_ms": 0, "jitter_ms": 0, "reset_p": 0.0, "stall_p": 0.0, "stall_s": 3}
        self.open = 0
        self.stats = {"connections": 0, "resets": 0, "stalls": 0, "refused_upstream": 0, "bytes": 0,
                      "over_limit": 0}

    def read_control(self):
        try:
            with open(self.control) as f:
                p = json.load(f)
        except (OSError, ValueError):
            return
        if isinstance(p, dict):
            for k in self.profile:
                v = p.get(k)
                if isinstance(v, (int, float)) and v >= 0:
                    self.profile[k] = v
            self.profile["stall_s"] = min(self.profile["stall_s"], 30)

    def write_stats(self):
        tmp = self.control + ".stats.tmp"
        try:
            with open(tmp, "w") as f:
                json.dump(self.stats, f)
            os.replace(tmp, self.control + ".stats")
        except OSError:
            pass

    async def control_loop(self):
        while True:
            self.read_control()
            self.write_stats()
            await asyncio.sleep(0.5)

    def chunk_delay(self):
        p = self.profile
        d = p["delay_ms"] + (self.rng.uniform(0, p["jitter_ms"]) if p["jitter_ms"] else 0)
        return d / 1000.0

    @staticmethod
    def reset(writer):
        sock = writer.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        writer.close()

    async def pipe(self, reader, writer):
        try:
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    break
                d = self.chunk_delay()
                if d > 0:
                    await asyncio.sleep(d)
                writer.write(data)
                self.stats["bytes"] += len(data)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (OSError, asyncio.IncompleteReadError, ConnectionError):
            self.reset(writer)

    async def handle(self, reader, writer, target):
        self.stats["connections"] += 1
        if self.open >= MAX_CONNECTIONS:
            self.stats["over_limit"] += 1
            self.reset(writer)
            return
        self.open += 1
        try:
            r = self.rng.random()
            p = self.profile
            if r < p["reset_p"]:
                self.stats["resets"] += 1
                self.reset(writer)
                return
            if r < p["reset_p"] + p["stall_p"]:
                self.stats["stalls"] += 1
                await asyncio.sleep(p["stall_s"])
                self.reset(writer)
                return
            try:
                up_reader, up_writer = await asyncio.wait_for(asyncio.open_connection(*target), CONNECT_LIMIT_S)
            except (OSError, asyncio.TimeoutError):
                self.stats["refused_upstream"] += 1
                self.reset(writer)
                return
            await asyncio.gather(self.pipe(reader, up_writer), self.pipe(up_reader, writer))
            up_writer.close()
            writer.close()
        finally:
            self.open -= 1


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--control", required=True)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--route", action="append", default=[], help="LISTEN_PORT:HOST:PORT")
    a = ap.parse_args()
    relay = Relay(a.control, a.seed)
    relay.read_control()
    servers = []
    for route in a.route:
        lport, host, port = route.split(":")
        target = (host, int(port))
        servers.append(await asyncio.start_server(
            lambda r, w, t=target: relay.handle(r, w, t), "127.0.0.1", int(lport), reuse_address=True))
    print("relay ready", flush=True)
    await relay.control_loop()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
