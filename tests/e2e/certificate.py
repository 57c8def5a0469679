"""A throw-away TLS certificate for the service tests."""

import os
import subprocess
import tempfile


def throwaway_certificate(test, timeout=20):
    """A self-signed certificate for 127.0.0.1 and its key, in a folder removed at the
    test's end: (certificate path, key path)."""
    work = tempfile.TemporaryDirectory()
    test.addCleanup(work.cleanup)
    cert, key = os.path.join(work.name, "cert.pem"), os.path.join(work.name, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=timeout)
    return cert, key
