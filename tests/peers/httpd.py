#!/usr/bin/python3
"""HTTP and HTTPS test server over a directory of fixtures, with the awkward cases.

  /file/NAME              the file NAME of --root, with Content-Length
  /redirect/N             302 chains: N more hops, then /file/page.txt
  /redirect-to?url=URL    302 to URL
  /status/CODE            that status with a small body
  /big?size=N             N bytes with Content-Length
  /big-nolength?size=N    N bytes, no Content-Length (ends at close)
  /short                  announces 1000 bytes, sends 500, closes
  /stall                  sends the header and part of the body, then nothing
  /slow?size=N            N bytes in 1 KiB pieces, 50 ms apart
  /echo                   the request line and header as the body
  /whoami                 the client certificate's subject (HTTPS with --client-ca)
Requests through a proxy arrive with absolute URLs; they are served the same way.
"""
import argparse
import os
import socket
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from loopback import announce, listen_loopback


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'

    def log_message(self, fmt, *args):
        pass

    def send_body(self, body, ctype='text/plain', length=True, code=200):
        self.send_response(code)
        self.send_header('Content-Type', ctype)
        if length:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        q = urllib.parse.parse_qs(url.query)
        root = self.server.root
        if path.startswith('/file/'):
            name = os.path.basename(path[6:])
            try:
                with open(os.path.join(root, name), 'rb') as f:
                    body = f.read()
            except OSError:
                self.send_body(b'not here\n', code=404)
                return
            self.send_body(body)
        elif path.startswith('/redirect/'):
            n = int(path[10:])
            self.send_response(302)
            self.send_header('Location', '/redirect/%d' % (n - 1) if n > 1 else '/file/page.txt')
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif path == '/redirect-to':
            self.send_response(302)
            self.send_header('Location', q['url'][0])
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif path.startswith('/status/'):
            self.send_body(b'status page\n', code=int(path[8:]))
        elif path in ('/big', '/big-nolength'):
            size = int(q['size'][0])
            self.send_response(200)
            if path == '/big':
                self.send_header('Content-Length', str(size))
            self.end_headers()
            chunk = b'x' * 65536
            left = size
            try:
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            except OSError:
                pass
        elif path == '/short':
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.write(b'y' * 500)
            self.wfile.flush()
            self.close_connection = True
        elif path == '/stall':
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.write(b'z' * 10)
            self.wfile.flush()
            time.sleep(30)
        elif path == '/slow':
            size = int(q['size'][0])
            self.send_response(200)
            self.send_header('Content-Length', str(size))
            self.end_headers()
            try:
                sent = 0
                while sent < size:
                    n = min(1024, size - sent)
                    self.wfile.write(b's' * n)
                    self.wfile.flush()
                    sent += n
                    time.sleep(0.05)
            except OSError:
                pass
        elif path == '/echo':
            body = (self.requestline + '\n' + str(self.headers)).encode('latin-1')
            self.send_body(body)
        elif path == '/whoami':
            cert = self.connection.getpeercert() if hasattr(self.connection, 'getpeercert') else None
            subject = ''
            if cert:
                for rdn in cert.get('subject', ()):
                    for k, v in rdn:
                        if k == 'commonName':
                            subject = v
            self.send_body(('client=' + subject + '\n').encode())
        else:
            self.send_body(b'unknown\n', code=404)


class IPv6HTTPServer(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True, help='0: one the system picks')
    p.add_argument('--root', required=True)
    p.add_argument('--cert')
    p.add_argument('--key')
    p.add_argument('--client-ca')
    args = p.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.load_verify_locations(args.client_ca)
            ctx.verify_mode = ssl.CERT_OPTIONAL
    socks = listen_loopback(args.port)
    announce(socks)
    servers = []
    for sock in socks:
        server_class = IPv6HTTPServer if sock.family == socket.AF_INET6 else ThreadingHTTPServer
        server = server_class(sock.getsockname()[:2], Handler, bind_and_activate=False)
        server.socket.close()
        server.socket = sock
        server.server_address = sock.getsockname()
        server.daemon_threads = True
        server.root = args.root
        if ctx is not None:
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        servers.append(server)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == '__main__':
    main()
