"""A self-signed code-signing certificate made for one test run with openssl,
for signing the program without any real key."""
import os
import pathlib
import subprocess

SUBJECT = "Expired Notice Test Signer"


def make(folder, password):
    """Writes cert.pem and cert.pfx (protected by `password`) into folder; returns their paths."""
    folder = pathlib.Path(folder)
    cert_pem, pfx, key = folder / "cert.pem", folder / "cert.pfx", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={SUBJECT}", "-addext", "extendedKeyUsage=codeSigning",
                    "-keyout", str(key), "-out", str(cert_pem)], check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(cert_pem),
                    "-out", str(pfx), "-passout", "env:PFX_PASSWORD"],
                   env={**os.environ, "PFX_PASSWORD": password}, check=True, capture_output=True)
    key.unlink()
    return cert_pem, pfx
