"""The loopback addresses a test peer listens on, and the listening sockets themselves.

Clients and proxies that resolve "localhost" may try ::1 before 127.0.0.1 (the standard Debian
/etc/hosts names both), so a peer listens on both where this machine has IPv6 loopback.

Tests run side by side, so a peer binds port 0 itself and names the port it was given on its
first line of output ("port N", see announce()); a port chosen first and bound later could be
given to another test's peer in between.
"""
import asyncio
import errno
import socket


def loopback_hosts():
    hosts = ['127.0.0.1']
    if socket.has_ipv6:
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.bind(('::1', 0))
            hosts.append('::1')
        except OSError:
            pass
    return hosts


def listen_loopback(port=0):
    """Listening sockets on every loopback host, all on one port.

    With port 0 the system picks the port on 127.0.0.1; when that one is taken on ::1 the
    sockets are closed and another is tried.
    """
    hosts = loopback_hosts()
    for _ in range(100):
        socks = []
        chosen = port
        try:
            for host in hosts:
                family = socket.AF_INET6 if ':' in host else socket.AF_INET
                s = socket.socket(family, socket.SOCK_STREAM)
                socks.append(s)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                # Accepted sockets inherit it: a reply written in several pieces (a multi-line
                # EHLO answer) must not wait for the client's delayed ACK between them.
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((host, chosen))
                chosen = s.getsockname()[1]
                s.listen(128)
            return socks
        except OSError as e:
            for s in socks:
                s.close()
            if port != 0 or e.errno != errno.EADDRINUSE:
                raise
    raise OSError(errno.EADDRINUSE, 'no port free on every loopback address')


def announce(socks):
    """Tells the test that started the peer which port it listens on."""
    print('port %d' % socks[0].getsockname()[1], flush=True)


def serve_asyncio(factory, port=0, ssl_context=None):
    """Serves an asyncio protocol factory on every loopback host until the process is ended."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    socks = listen_loopback(port)
    servers = [loop.run_until_complete(loop.create_server(factory, sock=s, ssl=ssl_context))
               for s in socks]
    announce(socks)
    try:
        loop.run_forever()
    finally:
        for server in servers:
            server.close()
