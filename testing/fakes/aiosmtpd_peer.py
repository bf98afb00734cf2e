#!/usr/bin/env python3
"""A real SMTP server (aiosmtpd) for the SMTP adapter's tests, on 127.0.0.1.

Two listeners share one user: STARTTLS (required before AUTH) on one port and
implicit TLS on the other, both with the given certificate. Each accepted
message is stored as one JSON file in the store directory: the envelope, the
MAIL FROM parameters and the DATA bytes exactly as received (base64). Writes
"STARTTLS_PORT TLS_PORT" to the ready file once both listen; ends when stdin
closes.
"""
import argparse
import base64
import json
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Store:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "content": base64.b64encode(envelope.original_content).decode("ascii"),
        }
        path = os.path.join(self.directory, "message-%03d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--store", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password-file", required=True)
    p.add_argument("--ready-file", required=True)
    a = p.parse_args()
    with open(a.password_file, "rb") as f:
        password = f.read()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == a.user.encode() and auth_data.password == password)
        # handled=False: aiosmtpd itself answers a refusal with 535.
        return AuthResult(success=ok, handled=False)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(a.cert, a.key)
    handler = Store(a.store)
    common = dict(authenticator=authenticator, auth_required=True,
                  enable_SMTPUTF8=True, hostname="127.0.0.1")

    start_port, tls_port = free_port(), free_port()
    starttls = Controller(handler, port=start_port, tls_context=tls, require_starttls=True,
                          auth_require_tls=True, server_hostname="localhost", **common)
    # This aiosmtpd does not see a listener's own TLS under Python 3.11 and
    # would refuse AUTH there as unencrypted; the listener speaks nothing but
    # TLS, so the requirement holds without the check.
    implicit = Controller(handler, port=tls_port, ssl_context=tls, auth_require_tls=False,
                          server_hostname="localhost", **common)
    starttls.start()
    implicit.start()
    with open(a.ready_file + ".tmp", "w") as f:
        f.write("%d %d\n" % (start_port, tls_port))
    os.rename(a.ready_file + ".tmp", a.ready_file)
    try:
        sys.stdin.read()
    finally:
        starttls.stop()
        implicit.stop()


if __name__ == "__main__":
    main()
