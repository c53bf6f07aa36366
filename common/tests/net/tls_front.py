#!/usr/bin/env python3
"""A TLS front on 127.0.0.1 for the Windows test programs, which run under Wine and serve plain
http only (there is no TLS server library for them).

    tls_front.py -- COMMAND [ARGS...]

Listens for control connections on a free port of 127.0.0.1, runs COMMAND with
VELMORA_TLS_FRONT=127.0.0.1:PORT in its environment, and ends with COMMAND's exit status.

A control connection sends one line, "FORWARD <port>\\n", "FORWARD <port> <name>\\n" or
"FORWARD <port> <name> unknown\\n". The front makes a fresh key and (with the openssl command)
a certificate: without a name, a self-signed one for 127.0.0.1; with a name, one for that DNS
name issued by the front's test root (made once per run, subject "CN=Velmora net test root",
valid for a day), or with "unknown" by a second root that nothing trusts ("CN=Velmora net
unknown root"). It listens for TLS on a new free port and answers

    <tls port>\\n<pin>\\n<certificate as PEM>[<test root as PEM>]

then closes. The pin is the base64 SHA-256 digest of the certificate's public key, as libcurl's
CURLOPT_PINNEDPUBLICKEY wants it. Every TLS connection to that port is relayed, decrypted, to
127.0.0.1:<port> until either side closes.
"""

import base64
import hashlib
import os
import secrets
import socket
import ssl
import subprocess
import sys
import tempfile
import threading


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


# RSA, not ECDSA: Wine's certificate engine now and then refuses a valid ECDSA signature
# (TRUST_E_CERT_SIGNATURE), as verifiers that do not pad a short r or s to the curve's size do;
# an RSA signature has no such form.
NEW_KEY = ["-newkey", "rsa:2048", "-nodes"]
ROOT_SUBJECTS = ["/CN=Velmora net test root", "/CN=Velmora net unknown root"]


def make_root(folder, subject):
    key = os.path.join(folder, "root-key.pem")
    cert = os.path.join(folder, "root.pem")
    openssl("req", "-x509", *NEW_KEY, "-keyout", key, "-out", cert, "-days", "1",
            "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_credentials(folder, name=None, root=None):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    if name is None:
        openssl("req", "-x509", *NEW_KEY, "-keyout", key, "-out", cert, "-days", "1",
                "-subj", "/CN=127.0.0.1",
                # libcurl's Schannel backend, verifying against a CA file of its own, matches the
                # host only against DNS names (CertGetNameString, CERT_NAME_DNS_TYPE): the
                # address is named both ways.
                "-addext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1",
                "-addext", "basicConstraints=critical,CA:TRUE")
    else:
        request = os.path.join(folder, "request.pem")
        extensions = os.path.join(folder, "extensions.cnf")
        with open(extensions, "w") as f:
            f.write(f"subjectAltName=DNS:{name}\nbasicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-new", *NEW_KEY, "-keyout", key, "-out", request, "-subj", f"/CN={name}")
        openssl("x509", "-req", "-in", request, "-CA", root[1], "-CAkey", root[0],
                "-set_serial", str(secrets.randbits(62) + 1),
                "-out", cert, "-days", "1", "-extfile", extensions)
    public_pem = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                                capture_output=True).stdout
    public_der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public_pem,
                                check=True, capture_output=True).stdout
    pin = base64.b64encode(hashlib.sha256(public_der).digest()).decode()
    with open(cert, "rb") as f:
        pem = f.read()
    return key, cert, pin, pem


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (sink, source):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def relay(client, context, target_port):
    try:
        client.settimeout(30)
        tls = context.wrap_socket(client, server_side=True)
        tls.settimeout(None)
    except (OSError, ssl.SSLError):
        # A client that refuses the certificate (a wrong pin) ends its handshake here.
        client.close()
        return
    try:
        plain = socket.create_connection(("127.0.0.1", target_port), timeout=30)
        plain.settimeout(None)
    except OSError:
        tls.close()
        return
    back = threading.Thread(target=pump, args=(plain, tls), daemon=True)
    back.start()
    pump(tls, plain)
    back.join(60)
    tls.close()
    plain.close()


def serve_tls(listener, context, target_port):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=relay, args=(client, context, target_port), daemon=True).start()


def listen():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    return listener


def test_root(folder, state, which):
    with state[1]:
        if state[2][which] is None:
            own = os.path.join(folder, f"root{which}")
            os.mkdir(own)
            state[2][which] = make_root(own, ROOT_SUBJECTS[which])
        return state[2][which]


def control(connection, folder, counter):
    with connection:
        connection.settimeout(30)
        request = b""
        while not request.endswith(b"\n") and len(request) < 100:
            part = connection.recv(100)
            if not part:
                return
            request += part
        words = request.decode("ascii", "replace").split()
        if len(words) not in (2, 3, 4) or words[0] != "FORWARD" or not words[1].isdigit():
            return
        if len(words) == 4 and words[3] != "unknown":
            return
        name = words[2] if len(words) >= 3 else None
        if name is not None and not all(c.isalnum() or c in ".-" for c in name):
            return
        with counter[1]:
            counter[0] += 1
            own = os.path.join(folder, str(counter[0]))
        os.mkdir(own)
        root = test_root(folder, counter, len(words) - 3) if name is not None else None
        key, cert, pin, pem = make_credentials(own, name, root)
        if root is not None:
            with open(root[1], "rb") as f:
                pem += f.read()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        listener = listen()
        threading.Thread(target=serve_tls, args=(listener, context, int(words[1])), daemon=True).start()
        connection.sendall(f"{listener.getsockname()[1]}\n{pin}\n".encode() + pem)


def main():
    if len(sys.argv) < 3 or sys.argv[1] != "--":
        print(__doc__.strip().splitlines()[3].strip(), file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="tls-front-") as folder:
        controller = listen()
        counter = [0, threading.Lock(), [None, None]]  # connections, lock, the roots once made

        def accept_control():
            while True:
                try:
                    connection, _ = controller.accept()
                except OSError:
                    return
                threading.Thread(target=control, args=(connection, folder, counter), daemon=True).start()

        threading.Thread(target=accept_control, daemon=True).start()
        environment = dict(os.environ, VELMORA_TLS_FRONT=f"127.0.0.1:{controller.getsockname()[1]}")
        status = subprocess.run(sys.argv[2:], env=environment).returncode
        controller.close()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
