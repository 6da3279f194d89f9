"""An HTTPS (or plain HTTP) server with canned IEEE 2030.5 replies, one connection at a time.

Usage: canned_server.py PORT_FILE LOG_FILE tls|plain [CERT KEY ROOT [STORE]]
With STORE, a folder: GET of a path serves the file of that path in STORE (its "/" written as
"%"), and PUT of "/config/rsc<path>" stores the body as the file of <path>, as a server that
stores what it is sent.
Writes its port to PORT_FILE, then one JSON line per request to LOG_FILE: method, target,
headers, body, the TLS suite and version, and the LFDI of the client certificate (the first 40
hexadecimal digits of the SHA-256 of its DER form).
"""
import hashlib
import json
import os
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


def store_members(store, body):
    """A stored list also serves each of its members at the member's own href."""
    import xml.etree.ElementTree as ET
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return
    if not root.tag.endswith("List"):
        return
    ns = root.tag[1:].split("}")[0] if root.tag.startswith("{") else ""
    if ns:
        ET.register_namespace("", ns)
    for child in root:
        href = child.get("href")
        if href:
            name = href.strip("/").replace("/", "%")
            with open(os.path.join(store, name), "wb") as out:
                out.write(ET.tostring(child))


def main():
    port_file, log_file, mode = sys.argv[1:4]
    store = sys.argv[7] if len(sys.argv) > 7 else None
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
                key = path[len("/config/rsc"):] if path.startswith("/config/rsc/") else path
                stored = os.path.join(store, key.strip("/").replace("/", "%")) if store else None
                if stored and method == "PUT" and path.startswith("/config/rsc/"):
                    with open(stored + ".tmp", "wb") as out:
                        out.write(body)
                    os.replace(stored + ".tmp", stored)
                    store_members(store, body)
                    status, reason, ctype, payload = (204, "No Content", None, b"")
                elif stored and method == "GET" and os.path.isfile(stored):
                    with open(stored, "rb") as f_in:
                        payload = f_in.read()
                    status, reason, ctype = 200, "OK", "application/sep+xml"
                elif method == "POST":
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
                if isinstance(conn, ssl.SSLSocket):
                    conn.settimeout(0.5)
                    conn.unwrap()  # answer the client's close_notify
            except (OSError, ssl.SSLError, ValueError):
                pass
            try:
                conn.close()
            except OSError:
                pass


if __name__ == "__main__":
    main()
