#!/usr/bin/python3
"""SMTP test peer that fails at random: the smtpd.py peer with a fault drawn for each connection.

Faults are drawn from a seeded generator, one per connection in the order connections arrive,
so a client that connects one at a time meets the same faults again with the same seed:

  ok          no fault
  refuse      the connection is reset before the greeting
  reply       a 4xx or 5xx reply at one step: greeting, EHLO, STARTTLS, second EHLO, MAIL,
              RCPT, DATA or the end of the data (a 421 closes the link after it)
  stall       no answer at one step (the same steps, plus mid-DATA) until the client gives up
  dropdata    the link closes in the middle of the data
  tlsbreak    STARTTLS is answered, then the handshake gets garbage and the link closes
  nack        the message is taken and saved, but the link closes before the 250 reply
  quitdrop    the message is taken with 250, then the link closes when QUIT comes

Every message the peer took is saved as smtpd.py saves it (msg-N.eml, msg-N.json) and gets a
line in deliveries.jsonl in --outdir: {"n", "conn", "acked"}; acked is false only for nack, the
one case in which the client cannot know the message arrived. connections.jsonl gets one line
per connection with the fault drawn for it.
"""
import argparse
import asyncio
import json
import os
import random
import socket
import ssl
import struct


from loopback import serve_asyncio
from smtpd import Handler, PeerSMTP

STEPS = ['greeting', 'ehlo', 'starttls', 'ehlo2', 'mail', 'rcpt', 'data', 'dot']
CODES = {
    'greeting': ['421 4.3.2 Service not available', '554 5.3.2 No SMTP service here'],
    'ehlo': ['421 4.3.2 Going down', '550 5.7.1 Not from you'],
    'ehlo2': ['421 4.3.2 Going down', '550 5.7.1 Not from you'],
    'starttls': ['454 4.7.0 TLS not available due to temporary reason', '501 5.5.4 No TLS'],
    'mail': ['451 4.3.0 Try again later', '553 5.1.8 Sender refused', '421 4.4.2 Timeout'],
    'rcpt': ['450 4.2.1 Mailbox busy', '550 5.1.1 No such user', '552 5.2.2 Over quota'],
    'data': ['451 4.3.0 Try again later', '554 5.5.1 No valid recipients'],
    'dot': ['451 4.3.0 Error in processing', '452 4.3.1 Out of space',
            '554 5.6.0 Message refused', '421 4.3.0 Closing'],
}


class Faults:
    """The seeded draw and the logs."""

    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.conns = 0

    def draw(self):
        self.conns += 1
        r = self.rng
        fault = {'conn': self.conns, 'kind': 'ok'}
        if r.random() < self.args.rate:
            kind = r.choices(
                ['refuse', 'reply', 'stall', 'dropdata', 'tlsbreak', 'nack', 'quitdrop'],
                weights=[1, 6, 1, 2, 1, 2, 2])[0]
            fault['kind'] = kind
            if kind == 'reply':
                fault['step'] = r.choice(STEPS)
                fault['reply'] = r.choice(CODES[fault['step']])
            elif kind == 'stall':
                fault['step'] = r.choice(STEPS + ['indata'])
            elif kind == 'dropdata':
                fault['lines'] = r.randint(0, 40)
        self.log('connections.jsonl', fault)
        return fault

    def log(self, name, entry):
        if self.args.outdir:
            with open(os.path.join(self.args.outdir, name), 'a') as f:
                f.write(json.dumps(entry) + '\n')


class FaultHandler(Handler):
    def __init__(self, args, faults):
        super().__init__(args)
        self.faults = faults

    async def handle_DATA(self, server, session, envelope):
        fault = server.fault
        if fault['kind'] == 'reply' and fault['step'] == 'dot':
            return fault['reply']
        if fault['kind'] == 'stall' and fault['step'] == 'dot':
            await server.stall()
        reply = await super().handle_DATA(server, session, envelope)
        nack = fault['kind'] == 'nack'
        self.faults.log('deliveries.jsonl',
                        {'n': self.count, 'conn': fault['conn'], 'acked': not nack})
        if nack:
            # Taken and saved, but the reply never leaves: the link and the task end here.
            server.drop()
            raise asyncio.CancelledError()
        return reply


class FaultSMTP(PeerSMTP):
    def __init__(self, *a, faults=None, **kw):
        super().__init__(*a, **kw)
        self.faults = faults
        self.fault = {'conn': 0, 'kind': 'ok'}
        self.ehlos = 0

    def connection_made(self, transport):
        if self.transport is None:
            self.fault = self.faults.draw()
        super().connection_made(transport)

    def drop(self, reset=False):
        t = self._original_transport or self.transport
        if t is None:
            return
        if reset:
            sock = t.get_extra_info('socket')
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        t.abort()

    async def stall(self):
        # Silence until the client gives up (its close cancels this task), bounded all the same.
        await asyncio.sleep(self.faults.args.stall_max)
        self.drop()

    async def at(self, step):
        """The fault of this step: True when it answered for the command."""
        f = self.fault
        if f.get('step') != step:
            return False
        if f['kind'] == 'reply':
            await self.push(f['reply'])
            if f['reply'].startswith('421'):
                self.drop()
            return True
        if f['kind'] == 'stall':
            await self.stall()
            return True
        return False

    async def _handle_client(self):
        if self.fault['kind'] == 'refuse':
            self.drop(reset=True)
            return
        if self.fault.get('step') == 'greeting':
            if self.fault['kind'] == 'stall':
                await self.stall()
                return
            await self.push(self.fault['reply'])
            if self.fault['reply'].startswith('421'):
                self.drop()
                return
            # A 554 greeting: the server answers nothing but QUIT from then on.
            while self.transport is not None:
                line = await self._reader.readuntil()
                if line.upper().startswith(b'QUIT'):
                    await self.push('221 Bye')
                    self.drop()
                    return
                await self.push('503 5.5.1 No SMTP service here')
        return await super()._handle_client()

    async def smtp_EHLO(self, hostname):
        self.ehlos += 1
        if await self.at('ehlo' if self.ehlos == 1 else 'ehlo2'):
            return
        return await super().smtp_EHLO(hostname)

    async def smtp_STARTTLS(self, arg):
        if await self.at('starttls'):
            return
        if self.fault['kind'] == 'tlsbreak':
            await self.push('220 Ready to start TLS')
            # A TLS record header with a length that runs past what follows, then the close.
            self._writer.write(b'\x16\x03\x03\x40\x00' + os.urandom(32))
            await self._writer.drain()
            self.drop()
            return
        return await super().smtp_STARTTLS(arg)

    async def smtp_MAIL(self, arg):
        if await self.at('mail'):
            return
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        if await self.at('rcpt'):
            return
        return await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        if await self.at('data'):
            return
        f = self.fault
        indata = f['kind'] == 'dropdata' or (f['kind'] == 'stall' and f.get('step') == 'indata')
        if indata and self.envelope.rcpt_tos:
            await self.push('354 End data with <CR><LF>.<CR><LF>')
            for _ in range(f.get('lines', 3)):
                line = await self._reader.readuntil(b'\r\n')
                if line == b'.\r\n':
                    break
            if f['kind'] == 'stall':
                await self.stall()
            else:
                self.drop()
            return
        return await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        if self.fault['kind'] == 'quitdrop':
            self.drop()
            return
        return await super().smtp_QUIT(arg)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--cert', help='offer STARTTLS with this certificate')
    p.add_argument('--key')
    p.add_argument('--outdir', required=True)
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--rate', type=float, default=0.25, help='share of connections with a fault')
    p.add_argument('--stall-max', type=float, default=120.0,
                   help='seconds a stall lasts at most when the client does not give up')
    # What the shared handler reads of smtpd.py's options: nothing refused, 8BITMIME offered.
    p.set_defaults(reject=[], no_8bitmime=False)
    args = p.parse_args()

    ctx = None
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
    faults = Faults(args)
    handler = FaultHandler(args, faults)

    def factory():
        kw = dict(hostname='vno-test-peer', data_size_limit=64 * 1024 * 1024)
        if ctx is not None:
            kw['tls_context'] = ctx
        return FaultSMTP(handler, faults=faults, **kw)

    serve_asyncio(factory, args.port)


if __name__ == '__main__':
    main()
