#!/usr/bin/python3
"""A local HTTPS release server for the updater tests.

Usage: release_server.py ROOT CERT KEY PORTFILE      (HTTPS)
       release_server.py ROOT - - PORTFILE            (plain HTTP)

Binds 127.0.0.1 on a free port, writes the port to PORTFILE and answers
every GET from ROOT/routes.json (read again for each request):
  {"/path": {"status": 200, "body": "text" | "body_file": "name",
             "headers": {"Name": "value"}, "content_length": 123,
             "redirect": "/other", "stall": seconds, "endless": true}}
("stall" holds the answer back that long before anything is sent;
"endless" sends bytes until the client hangs up, announcing "content_length"
when given and no length otherwise.)
Each request is appended to ROOT/requests.jsonl with its path and headers.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with self.server.lock, open(os.path.join(root, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        try:
            with open(os.path.join(root, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path)
        self.close_connection = True
        if route is not None and "stall" in route:
            time.sleep(route["stall"])
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "redirect" in route:
            self.send_response(route.get("status", 302))
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "body_file" in route:
            with open(os.path.join(root, route["body_file"]), "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        status = route.get("status", 200)
        if route.get("endless"):
            self.send_response(status)
            if "content_length" in route:
                self.send_header("Content-Length", str(route["content_length"]))
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"\x5a" * (64 << 10)
            try:
                while True:
                    self.wfile.write(chunk)
            except (OSError, ValueError):
                return
        self.send_response(status)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(route.get("content_length", len(body))))
        self.send_header("Connection", "close")
        self.end_headers()
        if status != 204:
            self.wfile.write(body)


def main():
    root, cert, key, portfile = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.root = root
    server.lock = threading.Lock()
    if cert != "-":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, portfile)
    # Ends with the test process, even when that one crashed.
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            threading.Event().wait(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
