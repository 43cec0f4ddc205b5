#!/usr/bin/env python3
"""A small DNS server on 127.0.0.1 (UDP) for tests and the reverse-DNS benchmark; standard library only.

Prints its port on the first line of standard output and serves until it is killed.

    fake_dns.py [--zone FILE] [--log FILE] [--bench N] [--upstream HOST:PORT]

--zone   JSON file, every part optional:
           {"ptr":    {IP: NAME, ...},          PTR records of the reverse names of these IPs
            "addr":   {NAME: [IP, ...], ...},   A and AAAA records of these names
            "silent": [IP or NAME, ...],        queries about these are never answered
            "delay":  {IP or NAME: ms, ...}}    answers about these come that much later
         Anything else gets NXDOMAIN; a listed name asked for a type it lacks gets an empty answer.
--log    append one line per query received: "TYPE NAME" (TYPE is PTR, A, AAAA or the number).
--upstream  a real DNS server (NSD) that answers every query not silent here; this server then only adds
         silence and delay in front of it.
--bench  N: the IPs 10.a.b.c numbered i = a*65536 + b*256 + c below N; even i have the PTR name
         host-i.bench.test whose A record is the IP again, odd i are never answered.
"""
import argparse
import ipaddress
import json
import socket
import struct
import sys
import threading

TYPES = {1: "A", 12: "PTR", 28: "AAAA"}


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode("utf-8")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_question(msg):
    labels, pos = [], 12
    while True:
        n = msg[pos]
        pos += 1
        if n == 0:
            break
        labels.append(msg[pos:pos + n].decode("utf-8", "replace"))
        pos += n
    qtype, _ = struct.unpack("!HH", msg[pos:pos + 4])
    return ".".join(labels).lower(), qtype, pos + 4


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zone")
    ap.add_argument("--log")
    ap.add_argument("--bench", type=int, default=0)
    ap.add_argument("--upstream")
    args = ap.parse_args()

    zone = {}
    if args.zone:
        with open(args.zone, encoding="utf-8") as f:
            zone = json.load(f)
    ptr = {ipaddress.ip_address(ip).reverse_pointer: name for ip, name in zone.get("ptr", {}).items()}
    addr = {name.lower().rstrip("."): [ipaddress.ip_address(a) for a in ips]
            for name, ips in zone.get("addr", {}).items()}

    def key_of(item):
        try:
            return ipaddress.ip_address(item).reverse_pointer
        except ValueError:
            return item.lower().rstrip(".")
    silent = {key_of(x) for x in zone.get("silent", [])}
    delay = {key_of(k): v for k, v in zone.get("delay", {}).items()}

    def bench_ptr(name):
        parts = name.split(".")
        if len(parts) != 6 or parts[3] != "10" or parts[4:] != ["in-addr", "arpa"]:
            return None
        c, b, a = (int(x) for x in parts[:3])
        i = a * 65536 + b * 256 + c
        return "host-%d.bench.test" % i if i < args.bench and i % 2 == 0 else "silent"

    def bench_addr(name):
        if not (name.startswith("host-") and name.endswith(".bench.test")):
            return None
        i = int(name[5:-len(".bench.test")])
        return [ipaddress.ip_address("10.%d.%d.%d" % (i // 65536, i // 256 % 256, i % 256))]

    def answer(name, qtype):
        """(rcode, [(type, rdata)]) or None for silence."""
        if name in silent:
            return None
        if args.bench:
            if qtype == 12:
                got = bench_ptr(name)
                if got == "silent":
                    return None
                if got:
                    return 0, [(12, encode_name(got))]
            ips = bench_addr(name)
            if ips is not None:
                return 0, [(1, ip.packed) for ip in ips if qtype == 1]
        if name in ptr:
            return 0, [(12, encode_name(ptr[name]))] if qtype == 12 else []
        if name in addr:
            want = {1: 4, 28: 6}.get(qtype)
            return 0, [(qtype, ip.packed) for ip in addr[name] if ip.version == want]
        return 3, []

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # A burst of a thousand queries must not overflow the queue while this loop is busy.
    for opt in (33, socket.SO_RCVBUF):  # 33 is SO_RCVBUFFORCE, allowed to root only
        try:
            sock.setsockopt(socket.SOL_SOCKET, opt, 8 << 20)
            break
        except OSError:
            pass
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    log = open(args.log, "a", encoding="utf-8", buffering=1) if args.log else None
    send_lock = threading.Lock()

    def send(data, peer):
        with send_lock:
            sock.sendto(data, peer)

    def forward(msg, peer, wait):
        host, port = args.upstream.rsplit(":", 1)
        up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        up.settimeout(5)
        try:
            up.sendto(msg, (host, int(port)))
            reply = up.recv(65535)
        except OSError:
            return
        finally:
            up.close()
        if wait:
            threading.Timer(wait / 1000.0, send, (reply, peer)).start()
        else:
            send(reply, peer)

    while True:
        msg, peer = sock.recvfrom(4096)
        try:
            qid, flags = struct.unpack("!HH", msg[:4])
            name, qtype, end = read_question(msg)
        except (IndexError, struct.error):
            continue
        if log:
            log.write("%s %s\n" % (TYPES.get(qtype, str(qtype)), name))
        if args.upstream and name not in silent:
            threading.Thread(target=forward, args=(msg, peer, delay.get(name)), daemon=True).start()
            continue
        got = answer(name, qtype)
        if got is None:
            continue
        rcode, records = got
        head = struct.pack("!HHHHHH", qid, 0x8000 | 0x0400 | 0x0080 | (flags & 0x0100) | rcode, 1,
                           len(records), 0, 0)
        body = msg[12:end]
        for rtype, rdata in records:
            body += struct.pack("!HHHIH", 0xC00C, rtype, 1, 300, len(rdata)) + rdata
        wait = delay.get(name)
        if wait:
            threading.Timer(wait / 1000.0, send, (head + body, peer)).start()
        else:
            send(head + body, peer)


if __name__ == "__main__":
    sys.exit(main())
