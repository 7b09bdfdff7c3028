#!/usr/bin/python3
"""SOCKS 4, 4a and 5 test proxy that records what each request named.

Every request appends one line to --log: "4 addr 127.0.0.1 25", "4a name localhost 25",
"5 name localhost 25", "5 addr 127.0.0.1 25" (and the SOCKS user when one was given).
With --methods-log, each SOCKS 5 greeting appends the offered methods there ("0,2").
--map NAME=ADDRESS connects requests for NAME to ADDRESS (names the tests cannot resolve).
"""
import argparse
import asyncio
import socket
import struct

from loopback import announce, listen_loopback


async def relay(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


class Proxy:
    def __init__(self, args):
        self.args = args

    def target(self, host):
        return self.args.map.get(host, host)

    def log(self, line):
        with open(self.args.log, 'a') as f:
            f.write(line + '\n')

    async def handle(self, reader, writer):
        try:
            await self.serve(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    async def serve(self, reader, writer):
        ver = (await reader.readexactly(1))[0]
        if ver == 4:
            cmd, port = struct.unpack('!BH', await reader.readexactly(3))
            ip = await reader.readexactly(4)
            user = (await reader.readuntil(b'\0'))[:-1].decode('latin-1')
            if self.args.user and user != self.args.user:
                writer.write(b'\0\x5d' + b'\0' * 6)
                writer.close()
                return
            if ip[:3] == b'\0\0\0' and ip[3] != 0:
                host = (await reader.readuntil(b'\0'))[:-1].decode('latin-1')
                self.log('4a name %s %d %s' % (host, port, user))
            else:
                host = socket.inet_ntoa(ip)
                self.log('4 addr %s %d %s' % (host, port, user))
            try:
                r2, w2 = await asyncio.open_connection(self.target(host), port)
            except OSError:
                writer.write(b'\0\x5b' + b'\0' * 6)
                writer.close()
                return
            writer.write(b'\0\x5a' + b'\0' * 6)
        elif ver == 5:
            n = (await reader.readexactly(1))[0]
            methods = await reader.readexactly(n)
            if self.args.methods_log:
                with open(self.args.methods_log, 'a') as f:
                    f.write(','.join(str(m) for m in methods) + '\n')
            user = ''
            if self.args.user:
                if 2 not in methods:
                    writer.write(b'\x05\xff')
                    writer.close()
                    return
                writer.write(b'\x05\x02')
                await reader.readexactly(1)
                ulen = (await reader.readexactly(1))[0]
                user = (await reader.readexactly(ulen)).decode('latin-1')
                plen = (await reader.readexactly(1))[0]
                password = (await reader.readexactly(plen)).decode('latin-1')
                if user != self.args.user or password != self.args.password:
                    writer.write(b'\x01\x01')
                    writer.close()
                    return
                writer.write(b'\x01\x00')
            else:
                if 0 not in methods:
                    writer.write(b'\x05\xff')
                    writer.close()
                    return
                writer.write(b'\x05\x00')
            _, cmd, _, atyp = await reader.readexactly(4)
            if atyp == 1:
                host = socket.inet_ntoa(await reader.readexactly(4))
                kind = 'addr'
            elif atyp == 3:
                ln = (await reader.readexactly(1))[0]
                host = (await reader.readexactly(ln)).decode('latin-1')
                kind = 'name'
            else:
                writer.write(b'\x05\x08\x00\x01' + b'\0' * 6)
                writer.close()
                return
            port = struct.unpack('!H', await reader.readexactly(2))[0]
            self.log('5 %s %s %d %s' % (kind, host, port, user))
            try:
                r2, w2 = await asyncio.open_connection(self.target(host), port)
            except OSError:
                writer.write(b'\x05\x05\x00\x01' + b'\0' * 6)
                writer.close()
                return
            writer.write(b'\x05\x00\x00\x01\x7f\x00\x00\x01' + struct.pack('!H', port))
        else:
            writer.close()
            return
        await writer.drain()
        await asyncio.gather(relay(reader, w2), relay(r2, writer))


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True, help='0: one the system picks')
    p.add_argument('--log', required=True)
    p.add_argument('--user')
    p.add_argument('--password')
    p.add_argument('--methods-log')
    p.add_argument('--map', action='append', default=[])
    args = p.parse_args()
    args.map = dict(m.split('=', 1) for m in args.map)
    proxy = Proxy(args)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    socks = listen_loopback(args.port)
    for s in socks:
        loop.run_until_complete(asyncio.start_server(proxy.handle, sock=s))
    announce(socks)
    loop.run_forever()


if __name__ == '__main__':
    main()
