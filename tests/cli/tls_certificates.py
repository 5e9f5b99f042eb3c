"""Throwaway certificates for HTTPS tests, made with the openssl command at test time: a
certificate authority, and server certificates it signs for the names given."""

import pathlib
import subprocess

KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc")
CONFIG = """[req]
distinguished_name = subject
prompt = no
[subject]
CN = {common_name}
[authority]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""
SERVER = """[server]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = {alt_names}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def alt_name(name):
    return ("IP:" if name.replace(".", "").isdigit() else "DNS:") + name


class TestAuthority:
    """A certificate authority in directory: cert is its certificate, the CA file a client
    trusts."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.cert = self.directory / "ca.pem"
        self._key = self.directory / "ca.key"
        self._request("authority", "Updater test authority", "", "-keyout", self._key,
                      "-out", self.cert)

    def issue(self, *names):
        """A server certificate for the host names and IP addresses given: (cert, key) paths."""
        cert, key = (self.directory / f"{names[0]}.{suffix}" for suffix in ("pem", "key"))
        alt_names = ", ".join(alt_name(n) for n in names)
        self._request("server", names[0], SERVER.format(alt_names=alt_names), "-CA", self.cert,
                      "-CAkey", self._key, "-keyout", key, "-out", cert)
        return cert, key

    def _request(self, extensions, common_name, extra_config, *files):
        config = self.directory / f"{extensions}.cnf"
        config.write_text(CONFIG.format(common_name=common_name) + extra_config)
        subprocess.run(["openssl", "req", "-x509", "-config", config, "-extensions", extensions,
                        *KEY, "-days", "30", *files],
                       check=True, capture_output=True)
