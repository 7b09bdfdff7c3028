#!/usr/bin/python3
"""SMTP test peer held by the test: each connection waits for the test's word before anything.

It prints "port N" once it listens (see loopback.announce), then "connection N" for each
connection the moment it comes. Every connection then waits, saying nothing, for the next line
the test writes on the peer's standard input (one line per connection, in the order they came):

  drop    the connection is closed without a word
  serve   a plain SMTP dialogue (no TLS, no AUTH): the message is taken ("delivered N")

So a test decides when a sending session gets its answer, and which, by its own events; no
clock decides it.
"""
import asyncio
import sys

from loopback import announce, listen_loopback


def say(line):
    print(line, flush=True)


class Gate:
    """The test's words, handed to the connections in the order they came."""

    def __init__(self):
        self.words = asyncio.Queue()
        self.connections = 0
        self.delivered = 0

    async def read_words(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                # The test ended: the peer ends with it.
                loop.stop()
                return
            word = line.decode().strip()
            if word:
                await self.words.put(word)


async def reply(writer, line):
    writer.write(line.encode() + b'\r\n')
    await writer.drain()


async def serve(gate, reader, writer):
    await reply(writer, '220 vno-gate-peer ESMTP')
    in_data = False
    while True:
        line = await reader.readline()
        if not line:
            break
        if in_data:
            if line in (b'.\r\n', b'.\n'):
                in_data = False
                gate.delivered += 1
                say('delivered %d' % gate.delivered)
                await reply(writer, '250 2.0.0 OK queued')
            continue
        verb = line.decode('latin-1').strip().split(' ')[0].upper()
        if verb in ('EHLO', 'HELO'):
            await reply(writer, '250 vno-gate-peer')
        elif verb in ('MAIL', 'RCPT', 'RSET', 'NOOP'):
            await reply(writer, '250 2.0.0 OK')
        elif verb == 'DATA':
            in_data = True
            await reply(writer, '354 End data with <CR><LF>.<CR><LF>')
        elif verb == 'QUIT':
            await reply(writer, '221 2.0.0 Bye')
            break
        else:
            await reply(writer, '502 5.5.2 Not here')


def main():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    gate = Gate()

    async def handle(reader, writer):
        gate.connections += 1
        n = gate.connections
        say('connection %d' % n)
        word = await gate.words.get()
        try:
            if word == 'serve':
                await serve(gate, reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()
            say('closed %d' % n)

    socks = listen_loopback(0)
    servers = [loop.run_until_complete(asyncio.start_server(handle, sock=s)) for s in socks]
    announce(socks)
    loop.create_task(gate.read_words())
    try:
        loop.run_forever()
    finally:
        for server in servers:
            server.close()


if __name__ == '__main__':
    main()
