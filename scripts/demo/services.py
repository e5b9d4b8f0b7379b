#!/usr/bin/env python3
"""The two internal services of the transparent demo, on loopback.

  services.py WEB_PORT UPPER_PORT WWW_DIR

- WEB_PORT: an HTTP server. "/" answers the text of WWW_DIR/index.txt, and
  "/<name>" any other plain file of WWW_DIR (no subfolders), so that a large
  download can be checked against its source.
- UPPER_PORT: answers every line it receives with the line in upper case and
  closes its side when the client closes its own.

Prints "services ready" once both listen; ends on SIGTERM.
"""
import http.server
import os
import signal
import socket
import socketserver
import sys
import threading


class Pages(http.server.BaseHTTPRequestHandler):
    www = "."

    def do_GET(self):
        name = "index.txt" if self.path == "/" else self.path.lstrip("/")
        # Only plain names of files in the folder: no "..", no subfolders.
        if "/" in name or name.startswith(".") or not os.path.isfile(os.path.join(self.www, name)):
            self.send_error(404)
            return
        path = os.path.join(self.www, name)
        kind = "text/plain; charset=utf-8" if name.endswith(".txt") else "application/octet-stream"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        with open(path, "rb") as f:
            while chunk := f.read(1 << 16):
                self.wfile.write(chunk)

    def log_message(self, *args):
        pass


class Upper(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            self.wfile.write(line.upper())
            self.wfile.flush()


class Threading(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    web_port, upper_port, www = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    Pages.www = www
    web = http.server.ThreadingHTTPServer(("127.0.0.1", web_port), Pages)
    upper = Threading(("127.0.0.1", upper_port), Upper)
    for server in (web, upper):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("services ready", flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    for server in (web, upper):
        server.shutdown()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
