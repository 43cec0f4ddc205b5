#!/usr/bin/env python3
"""A broken or hostile IMAP server (TLS from the start), for tests only.

Listens on 127.0.0.1 on a port the system picks, prints that port on its first line of
standard output, and serves one connection after another until it is killed.

    hostile_imap.py --cert PEM --key PEM [--mode MODE] [--log FILE] MESSAGE_FILE...

The messages get UIDs 1, 2, 3... in the order given. Any user and password log in (LOGIN).
Every command line is appended to --log as it arrives. MODE says how the server misbehaves:

  normal        answers as a server should; the UID comes after the body for even UIDs, and
                unrelated untagged answers (EXISTS, FLAGS of other messages) come in between
  silent        completes the TLS handshake, then never says a word
  trickle       answers UID SEARCH one byte every 0.2 s, forever
  trickle-body  answers the body fetch of UID 1 one byte every 0.2 s, forever
  huge-search   the search names UID 1 twenty million times, then every other UID once
  many-uids     the search names UIDs 1 to 3000, which only hold the given messages' bodies
  wrong-uid     the body fetch of UID 2 is answered with message 3 under UID 3
  oversized     RFC822.SIZE of UID 2 says 2,000,000,000 bytes
  lying-size    RFC822.SIZE of UID 2 says 100 bytes, but its body is a 3,000,000-byte literal
  withhold-first  on the first connection, the body fetch of UID 2 ends OK without the body
"""
import argparse
import re
import socket
import ssl
import sys
import threading
import time


def parse_set(text, highest):
    uids = []
    for part in text.split(","):
        if ":" in part:
            a, b = part.split(":")
            a = highest if a == "*" else int(a)
            b = highest if b == "*" else int(b)
            uids.extend(range(min(a, b), max(a, b) + 1))
        else:
            uids.append(highest if part == "*" else int(part))
    return uids


class Conn:
    count = 0

    def __init__(self, sock, args, messages):
        Conn.count += 1
        self.number = Conn.count
        self.sock = sock
        self.args = args
        self.messages = messages
        self.buf = b""

    def log(self, line):
        if self.args.log:
            with open(self.args.log, "a") as f:
                f.write(line + "\n")

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def trickle(self, data):
        while True:
            for i in range(len(data)):
                self.send(data[i:i + 1])
                time.sleep(0.2)

    def readline(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def body(self, uid):
        if self.args.mode == "many-uids":
            return self.messages[(uid - 1) % len(self.messages)]
        return self.messages[uid - 1]

    def highest(self):
        return 3000 if self.args.mode == "many-uids" else len(self.messages)

    def run(self):
        mode = self.args.mode
        if mode == "silent":
            time.sleep(3600)
            return
        self.send("* OK hostile test server ready\r\n")
        while True:
            line = self.readline()
            if line is None:
                return
            self.log(line)
            tag, _, rest = line.partition(" ")
            cmd = rest.upper()
            if cmd.startswith("CAPABILITY"):
                self.send("* CAPABILITY IMAP4rev1\r\n%s OK done\r\n" % tag)
            elif cmd.startswith("LOGIN"):
                self.send("%s OK logged in\r\n" % tag)
            elif cmd.startswith("EXAMINE"):
                self.send("* %d EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n%s OK [READ-ONLY] done\r\n"
                          % (self.highest(), tag))
            elif cmd.startswith("UID SEARCH"):
                self.search(tag)
            elif cmd.startswith("UID FETCH"):
                m = re.match(r"UID FETCH (\S+) \((.*)\)", rest, re.I)
                uids = [u for u in parse_set(m.group(1), self.highest()) if 1 <= u <= self.highest()]
                if "RFC822.SIZE" in m.group(2).upper():
                    self.sizes(tag, uids)
                else:
                    self.bodies(tag, uids)
            elif cmd.startswith("LOGOUT"):
                self.send("* BYE see you\r\n%s OK bye\r\n" % tag)
                return
            else:
                self.send("%s BAD unknown command\r\n" % tag)

    def search(self, tag):
        mode = self.args.mode
        if mode == "trickle":
            self.trickle(b"* SEARCH " + b" ".join(b"%d" % u for u in range(1, self.highest() + 1)) + b"\r\n")
        if mode == "huge-search":
            self.send(b"* SEARCH" + b" 1" * 20_000_000 + b"".join(b" %d" % u for u in range(2, self.highest() + 1))
                      + b"\r\n")
        else:
            # The answer comes in two untagged lines, as servers may send it.
            uids = list(range(1, self.highest() + 1))
            half = len(uids) // 2
            self.send("* SEARCH %s\r\n* SEARCH %s\r\n" % (" ".join(map(str, uids[:half])),
                                                          " ".join(map(str, uids[half:]))))
        self.send("%s OK search done\r\n" % tag)

    def sizes(self, tag, uids):
        out = []
        for uid in uids:
            size = len(self.body(uid))
            if uid == 2 and self.args.mode == "oversized":
                size = 2_000_000_000
            if uid == 2 and self.args.mode == "lying-size":
                size = 100
            out.append("* %d FETCH (UID %d RFC822.SIZE %d)\r\n" % (uid, uid, size))
        self.send("".join(out) + "%s OK fetch done\r\n" % tag)

    def bodies(self, tag, uids):
        mode = self.args.mode
        for uid in uids:
            data = self.body(uid)
            shown = uid
            if mode == "wrong-uid" and uid == 2:
                shown, data = 3, self.body(3)
            if mode == "lying-size" and uid == 2:
                data = b"X" * 3_000_000
            head = b"* %d FETCH (" % uid
            if mode == "withhold-first" and uid == 2 and self.number == 1:
                continue
            if mode == "trickle-body" and uid == 1:
                self.send(head + b"UID 1 BODY[] {%d}\r\n" % len(data))
                self.trickle(data)
            if mode == "normal":
                self.send("* %d EXISTS\r\n* 9 FETCH (FLAGS (\\Seen))\r\n" % self.highest())
            if uid % 2 == 0:
                self.send(head + b"BODY[] {%d}\r\n" % len(data) + data + b" UID %d)\r\n" % shown)
            else:
                self.send(head + b"UID %d BODY[] {%d}\r\n" % (shown, len(data)) + data + b")\r\n")
        self.send("%s OK fetch done\r\n" % tag)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--mode", default="normal")
    ap.add_argument("--log")
    ap.add_argument("messages", nargs="*")
    args = ap.parse_args()
    messages = []
    for path in args.messages:
        with open(path, "rb") as f:
            messages.append(f.read())

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print(srv.getsockname()[1], flush=True)

    def serve(raw):
        try:
            with ctx.wrap_socket(raw, server_side=True) as s:
                Conn(s, args, messages).run()
        except (OSError, ssl.SSLError):
            pass

    while True:
        raw, _ = srv.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
