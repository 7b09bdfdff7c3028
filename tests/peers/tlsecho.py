#!/usr/bin/python3
"""TLS echo peer: answers each line with "echo: " and the line; the line BYE is answered with
"bye" and then the peer ends TLS with its close_notify.

For every connection one line goes to --log telling how the client ended it: close_notify (a
graceful TLS close), eof (the TCP link closed without close_notify), reset, or error and the
reason.
"""
import argparse
import ssl
import threading

from loopback import announce, listen_loopback


def log(path, text):
    with open(path, 'a') as f:
        f.write(text + '\n')


def serve(conn, ctx, args):
    how = 'eof'
    try:
        tls = ctx.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)
    except (ssl.SSLError, OSError) as e:
        log(args.log, 'error ' + str(e))
        conn.close()
        return
    tls.settimeout(30)
    rx = b''
    try:
        while True:
            data = tls.recv(65536)
            if not data:
                how = 'close_notify'
                break
            rx += data
            while b'\r\n' in rx:
                line, rx = rx.split(b'\r\n', 1)
                if line == b'BYE':
                    tls.sendall(b'bye\r\n')
                    try:
                        tls.unwrap()
                        how = 'close_notify'
                    except (ssl.SSLError, OSError):
                        how = 'eof'
                    log(args.log, how)
                    tls.close()
                    return
                tls.sendall(b'echo: ' + line + b'\r\n')
    except ssl.SSLEOFError:
        how = 'eof'
    except ConnectionResetError:
        how = 'reset'
    except (ssl.SSLError, OSError) as e:
        how = 'eof' if 'UNEXPECTED_EOF' in str(e) else 'error ' + str(e)
    log(args.log, how)
    tls.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True, help='0: one the system picks')
    p.add_argument('--cert', required=True)
    p.add_argument('--key', required=True)
    p.add_argument('--log', required=True)
    args = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    # A TCP close without close_notify must not read like one.
    ctx.options &= ~getattr(ssl, 'OP_IGNORE_UNEXPECTED_EOF', 0)

    socks = listen_loopback(args.port)
    announce(socks)

    def accept_loop(s):
        while True:
            conn, _ = s.accept()
            threading.Thread(target=serve, args=(conn, ctx, args), daemon=True).start()

    threads = [threading.Thread(target=accept_loop, args=(s,), daemon=True) for s in socks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == '__main__':
    main()
