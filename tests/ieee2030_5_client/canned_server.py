"""An HTTPS (or plain HTTP) server with canned IEEE 2030.5 replies, one connection at a time.

Usage: canned_server.py PORT_FILE LOG_FILE tls|plain [CERT KEY ROOT]
Writes its port to PORT_FILE, then one JSON line per request to LOG_FILE: method, target,
headers, body, the TLS suite and version, and the LFDI of the client certificate (the first 40
hexadecimal digits of the SHA-256 of its DER form).
"""
import hashlib
import json
import socket
import ssl
import sys

DCAP = (b'<DeviceCapability xmlns="urn:ieee:std:2030.5:ns" href="/dcap">'
        b'<EndDeviceListLink href="/edev" all="1"/>'
        b'<MirrorUsagePointListLink href="/mup" all="0"/></DeviceCapability>')

ROUTES = {
    ("GET", "/dcap"): (200, "OK", "application/sep+xml", DCAP),
    ("GET", "/empty"): (200, "OK", "application/sep+xml", b""),
    ("GET", "/json"): (200, "OK", "application/json", b'{"a": [1, 2]}'),
    ("GET", "/notype"): (200, "OK", None, b"ab"),
    ("GET", "/config/tree/x"): (200, "OK", "application/json", b'{"tree": 1}'),
}


def read_request(f):
    line = f.readline()
    if not line:
        return None
    method, target, _ = line.decode("latin-1").split(" ", 2)
    headers = {}
    while True:
        h = f.readline().decode("latin-1")
        if h in ("\r\n", "\n", ""):
            break
        k, v = h.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    body = f.read(int(headers.get("content-length", "0")))
    return method, target, headers, body


def main():
    port_file, log_file, mode = sys.argv[1:4]
    ctx = None
    if mode == "tls":
        cert, key, root = sys.argv[4:7]
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("ECDHE-ECDSA-AES128-CCM8")
        ctx.load_cert_chain(cert, key)
        ctx.load_verify_locations(root)
        ctx.verify_mode = ssl.CERT_REQUIRED
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    with open(port_file + ".tmp", "w") as p:
        p.write(str(lsock.getsockname()[1]))
    import os
    os.replace(port_file + ".tmp", port_file)
    log = open(log_file, "a", buffering=1)
    while True:
        conn, _ = lsock.accept()
        try:
            suite, version, lfdi = "", "", ""
            if ctx:
                conn = ctx.wrap_socket(conn, server_side=True)
                suite, version, _ = conn.cipher()
                der = conn.getpeercert(binary_form=True)
                lfdi = hashlib.sha256(der).hexdigest()[:40]
            f = conn.makefile("rb")
            while True:
                req = read_request(f)
                if req is None:
                    break
                method, target, headers, body = req
                log.write(json.dumps({"method": method, "target": target, "headers": headers,
                                      "body": body.decode("latin-1"), "suite": suite,
                                      "version": version, "lfdi": lfdi}) + "\n")
                path = target.split("?", 1)[0]
                if method == "POST":
                    status, reason, ctype, payload = (500, "Internal Server Error", None, b"") \
                        if path.endswith("/fail") else (201, "Created", None, b"")
                elif (method, path) in ROUTES:
                    status, reason, ctype, payload = ROUTES[(method, path)]
                else:
                    # No Content-Length: the connection ends with the reply.
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n")
                    break
                head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\n" % (status, reason, len(payload))
                if ctype:
                    head += "Content-Type: %s\r\n" % ctype
                conn.sendall(head.encode() + b"\r\n" + payload)
        except (OSError, ssl.SSLError, ValueError) as e:
            log.write(json.dumps({"error": str(e)}) + "\n")
        finally:
            try:
                conn.close()
            except OSError:
                pass


if __name__ == "__main__":
    main()
