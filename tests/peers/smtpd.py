#!/usr/bin/python3
"""SMTP test peer on aiosmtpd: STARTTLS, implicit TLS, AUTH LOGIN, messages saved as raw bytes.

Each message is saved as msg-N.eml (the DATA bytes as received, dot-stuffing undone) and
msg-N.json (envelope, MAIL FROM parameters, EHLO name, TLS, authenticated user, client
certificate, the server name the client sent) in --outdir. With --no-8bitmime the server does
not offer 8BITMIME and, as a strict 7-bit server, refuses BODY=8BITMIME and 8-bit data.
"""
import argparse
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from loopback import serve_asyncio


def client_cn(cert):
    for rdn in (cert or {}).get('subject', ()):
        for k, v in rdn:
            if k == 'commonName':
                return v
    return None


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.args.no_8bitmime and 'BODY=8BITMIME' in mail_options:
            return '555 5.5.4 BODY=8BITMIME not offered'
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return '250 OK'

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.reject:
            return '550 5.1.1 <%s>: Recipient address rejected' % address
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        if self.args.no_8bitmime and any(b >= 0x80 for b in envelope.original_content):
            return '554 5.6.1 8-bit data to a server without 8BITMIME'
        self.count += 1
        if self.args.outdir:
            base = os.path.join(self.args.outdir, 'msg-%d' % self.count)
            with open(base + '.eml', 'wb') as f:
                f.write(envelope.original_content)
            info = {
                'mail_from': envelope.mail_from,
                'mail_options': envelope.mail_options,
                'rcpt_tos': envelope.rcpt_tos,
                'ehlo': session.host_name,
                'tls': session.ssl is not None or server.transport.get_extra_info('ssl_object') is not None,
                'auth': session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
                'client': client_cn(server.transport.get_extra_info('peercert')),
                'sni': getattr(server.transport.get_extra_info('ssl_object'), 'vno_sni', None),
            }
            with open(base + '.json', 'w') as f:
                json.dump(info, f)
        return '250 2.0.0 OK queued'


class SevenBitHandler(Handler):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if r[4:] != '8BITMIME']


class PeerSMTP(SMTP):
    def __init__(self, *a, mode=None, **kw):
        super().__init__(*a, **kw)
        self.mode = mode

    async def smtp_STARTTLS(self, arg):
        if self.mode == 'refuse-starttls':
            await self.push('454 4.7.0 TLS not available due to temporary reason')
            return
        return await super().smtp_STARTTLS(arg)

    async def smtp_DATA(self, arg):
        if self.mode == 'close-in-data' and self.envelope.rcpt_tos:
            await self.push('354 End data with <CR><LF>.<CR><LF>')
            self.transport.close()
            return
        return await super().smtp_DATA(arg)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True, help='0: one the system picks')
    p.add_argument('--cert')
    p.add_argument('--key')
    p.add_argument('--implicit', action='store_true', help='TLS from the first byte')
    p.add_argument('--require-starttls', action='store_true')
    p.add_argument('--auth', help='user:password for AUTH LOGIN')
    p.add_argument('--auth-plain-ok', action='store_true', help='allow AUTH without TLS')
    p.add_argument('--reject', action='append', default=[])
    p.add_argument('--mode', choices=['refuse-starttls', 'close-in-data'])
    p.add_argument('--outdir')
    p.add_argument('--no-8bitmime', action='store_true', help='do not offer 8BITMIME')
    p.add_argument('--client-ca', help='ask for a client certificate from this CA')
    args = p.parse_args()

    ctx = None
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.load_verify_locations(args.client_ca)
            ctx.verify_mode = ssl.CERT_OPTIONAL

        def remember_sni(ssl_object, server_name, _ctx):
            ssl_object.vno_sni = server_name  # the name the client sent, None for none

        ctx.sni_callback = remember_sni

    handler = (SevenBitHandler if args.no_8bitmime else Handler)(args)
    user = password = None
    if args.auth:
        user, password = args.auth.split(':', 1)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        return AuthResult(success=ok, auth_data=auth_data if ok else None)

    def factory():
        kw = dict(hostname='vno-test-peer', data_size_limit=64 * 1024 * 1024)
        if ctx is not None and not args.implicit:
            kw['tls_context'] = ctx
            kw['require_starttls'] = args.require_starttls
        if args.auth:
            kw['authenticator'] = authenticator
            kw['auth_require_tls'] = not args.auth_plain_ok
        return PeerSMTP(handler, mode=args.mode, **kw)

    serve_asyncio(factory, args.port, ctx if args.implicit else None)


if __name__ == '__main__':
    main()
