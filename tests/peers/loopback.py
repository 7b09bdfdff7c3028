"""The loopback addresses a test peer listens on.

Clients and proxies that resolve "localhost" may try ::1 before 127.0.0.1 (the standard Debian
/etc/hosts names both), so a peer listens on both where this machine has IPv6 loopback.
"""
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
