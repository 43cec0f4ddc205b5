#!/usr/bin/env python3
"""Stand-ins for the geolocation service and the DNS-over-HTTPS resolver, for tests only.

Listens on 127.0.0.1 on a port the system picks, prints that port on its first line of
standard output, and serves until it is killed.

    fake_services.py [--cert PEM --key PEM] [--answers FILE] [--log FILE]

--cert/--key  serve HTTPS with this certificate (the resolver); plain HTTP without them.
--answers     JSON file with canned answers, both parts optional:
                {"resolve": {NAME: ENTRY, ...}, "batch": {IP: {"country": ..., ...}, ...}}
              GET /resolve?name=NAME&type=TXT answers by ENTRY, one of
                ["txt value", ...]           200, {"Status": 0, "Answer": [TXT records with these "data"]}
                {"status": 500}              that HTTP status, empty JSON object
                {"body": ANY_JSON}           200 with that JSON document
                {"raw": "text"}              200 with that text as the body
              a NAME not listed gets 200 {"Status": 3} (no such name, no "Answer").
              "rate": {"left": [N, ...], "ttl": T, "status": [S, ...]} scripts the rate limit: the i-th
              batch answer carries X-Rl: left[i] and X-Ttl: T, with status[i] (a 429 has an empty body);
              past the lists, X-Rl 99 and status 200.
              POST /batch takes a JSON array of {"query": IP, ...} and answers, in order,
                {"query": IP, "status": "success", **batch[IP]} for listed IPs and
                {"query": IP, "status": "fail", "message": "reserved range"} for the others.
--log         append one JSON line per request before answering it:
                {"method": ..., "path": raw request target, "headers": [[name, value], ...], "body": text}

A command-line test runs one plain instance (VELMORAKIST_GEO_HOST=127.0.0.1:PORT) and one
HTTPS instance (VELMORAKIST_DNS_HOST=127.0.0.1:PORT, with SSL_CERT_FILE naming the CA that
signed --cert; tests/enrich/local_services.h makes such certificates and starts this script).
"""
import argparse
import http.server
import json
import ssl
import sys
import threading
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--answers")
    ap.add_argument("--log")
    args = ap.parse_args()

    answers = {}
    if args.answers:
        with open(args.answers, encoding="utf-8") as f:
            answers = json.load(f)
    log_lock = threading.Lock()
    batch_count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def record(self, body):
            if not args.log:
                return
            line = json.dumps({"method": self.command, "path": self.path,
                               "headers": [[k, v] for k, v in self.headers.items()],
                               "body": body.decode("utf-8", "replace")})
            with log_lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(line + "\n")

        def send(self, status, body, headers=()):
            data = body.encode("utf-8") if isinstance(body, str) else body
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.record(b"")
            url = urllib.parse.urlsplit(self.path)
            if url.path != "/resolve":
                return self.send(404, "{}")
            name = urllib.parse.parse_qs(url.query).get("name", [""])[0]
            entry = answers.get("resolve", {}).get(name)
            if entry is None:
                return self.send(200, json.dumps({"Status": 3}))
            if isinstance(entry, list):
                recs = [{"name": name + ".", "type": 16, "TTL": 300, "data": d} for d in entry]
                return self.send(200, json.dumps({"Status": 0, "Answer": recs}))
            if "status" in entry:
                return self.send(entry["status"], "{}")
            if "raw" in entry:
                return self.send(200, entry["raw"])
            return self.send(200, json.dumps(entry["body"]))

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.record(body)
            if urllib.parse.urlsplit(self.path).path != "/batch":
                return self.send(404, "{}")
            rate = answers.get("rate")
            headers = ()
            if rate:
                with log_lock:
                    i = batch_count[0]
                    batch_count[0] += 1
                left = rate.get("left", [])
                status = rate.get("status", [])
                headers = (("X-Rl", str(left[i] if i < len(left) else 99)), ("X-Ttl", str(rate.get("ttl", 60))))
                if i < len(status) and status[i] != 200:
                    return self.send(status[i], "", headers)
            known = answers.get("batch", {})
            out = []
            for item in json.loads(body):
                ip = item.get("query", "")
                if ip in known:
                    out.append({"query": ip, "status": "success", **known[ip]})
                else:
                    out.append({"query": ip, "status": "fail", "message": "reserved range"})
            self.send(200, json.dumps(out), headers)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # A refused handshake surfaces as OSError in accept, which the server loop ignores.
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
