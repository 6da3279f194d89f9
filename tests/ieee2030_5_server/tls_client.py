#!/usr/bin/python3
"""A python ssl client of the IEEE 2030.5 test server for the tests.

tls_client.py <mode> <port> <cert> <key> <root> [args]
  split <body>   POST /edev/1/lel with the body in three TLS records, 100 ms apart
  slow <secs>    send a request head one byte every <secs> seconds
  lfdi           print its own LFDI and SFDI, computed from its certificate here, then the
                 lFDI and sFDI the server records after GET /dcap and GET /edev
  halfclose      two pipelined GETs in one send, then the end of its stream without
                 close_notify; prints every reply until the server closes
  trickle        the handshake and a GET /dcap sent a byte at a time through a memory BIO
  reset          a GET and a 3 MB POST body cut short by a reset, then GET /dcap on a new
                 connection
Prints the raw replies; exits 2 when the server closes before answering.
"""
import hashlib
import re
import socket
import ssl
import sys
import time


def context(cert, key, root):
    """The server's suite and version, its root trusted, our certificate offered."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers("ECDHE-ECDSA-AES128-CCM8")
    ctx.load_verify_locations(root)
    ctx.load_cert_chain(cert, key)
    return ctx


def connect(port, cert, key, root):
    ctx = context(cert, key, root)
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    n = int(m.group(1)) if m else 0
    while len(body) < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def get(s, path):
    s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
    return read_reply(s)


def own_identity(cert_file):
    pem = open(cert_file).read()
    first = pem[: pem.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")]
    der = ssl.PEM_cert_to_DER_cert(first)
    lfdi = hashlib.sha256(der).hexdigest()[:40]
    n = str(int(lfdi[:9], 16))
    check = (10 - sum(int(d) for d in n) % 10) % 10
    return lfdi, int(n + str(check))


def trickle(port, cert, key, root):
    ctx = context(cert, key, root)
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")

    def flush():
        for b in outgoing.read():
            raw.sendall(bytes([b]))
            time.sleep(0.0005)

    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            flush()
            chunk = raw.recv(65536)
            if not chunk:
                sys.exit(2)
            incoming.write(chunk)
    flush()
    tls.write(b"GET /dcap HTTP/1.1\r\nHost: localhost\r\n\r\n")
    flush()
    data = b""
    while b"</DeviceCapability>" not in data:
        try:
            data += tls.read(65536)
        except ssl.SSLWantReadError:
            chunk = raw.recv(65536)
            if not chunk:
                break
            incoming.write(chunk)
    sys.stdout.buffer.write(data)


def main():
    mode, port, cert, key, root = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    if mode == "trickle":
        trickle(port, cert, key, root)
        return
    s = connect(port, cert, key, root)
    if mode == "split":
        body = sys.argv[6].encode()
        get(s, "/dcap")
        s.sendall(b"POST /edev/1/lel HTTP/1.1\r\nContent-Type: application/sep+xml\r\n"
                  b"content-LENGTH: %d\r\n\r\n" % len(body))
        third = max(1, len(body) // 3)
        for i in range(0, len(body), third):
            time.sleep(0.1)
            s.sendall(body[i:i + third])
        sys.stdout.buffer.write(read_reply(s))
    elif mode == "slow":
        delay = float(sys.argv[6])
        try:
            for b in b"GET /dcap HTTP/1.1\r\nHost: localhost\r\n\r\n":
                s.sendall(bytes([b]))
                time.sleep(delay)
            reply = read_reply(s)
        except (ssl.SSLError, OSError):
            reply = b""
        if not reply:
            sys.exit(2)
        sys.stdout.buffer.write(reply)
    elif mode == "halfclose":
        s.sendall(b"GET /dcap HTTP/1.1\r\n\r\nGET /tm HTTP/1.1\r\n\r\n")
        # The plain socket's end of stream, no close_notify; the session reads on.
        socket.socket.shutdown(s, socket.SHUT_WR)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (ssl.SSLError, OSError):
            pass
        sys.stdout.buffer.write(data)
    elif mode == "reset":
        get(s, "/dcap")
        s.sendall(b"POST /edev/1/lel HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n" + b"x" * 1000000)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
        s = connect(port, cert, key, root)
        sys.stdout.buffer.write(get(s, "/dcap"))
    elif mode == "lfdi":
        lfdi, sfdi = own_identity(cert)
        print("own", lfdi, sfdi)
        get(s, "/dcap")
        get(s, "/edev")
        edev = get(s, "/edev/1").decode()
        print("server", re.search(r"<lFDI>([^<]*)</lFDI>", edev).group(1),
              re.search(r"<sFDI>([^<]*)</sFDI>", edev).group(1))
    s.close()


if __name__ == "__main__":
    main()
