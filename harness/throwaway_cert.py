"""A self-signed code-signing certificate made for one test run with openssl,
for signing the program without any real key; or one made for another use,
which Windows would not trust for code."""
import os
import pathlib
import subprocess

SUBJECT = "Expired Notice Test Signer"
# What a code-signing certificate says it is for, as a certificate authority issues one.
CODE_SIGNING = ("keyUsage=critical,digitalSignature", "extendedKeyUsage=codeSigning")

# openssl ca signs with a period of our choosing (openssl req -x509 starts it now).
CA_CONFIG = """[ca]
default_ca = throwaway
[throwaway]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
x509_extensions = signer
[any]
commonName = supplied
[signer]
"""


def make(folder, password, period=None, extensions=CODE_SIGNING):
    """Writes cert.pem and cert.pfx (protected by `password`, text or bytes) into folder and returns their
    paths. The certificate is valid for two days from now, or for `period`, a pair of times such as
    ("20190101000000Z", "20200101000000Z"); it has the `extensions` (openssl's "name=value")."""
    folder = pathlib.Path(folder)
    cert_pem, pfx, key = folder / "cert.pem", folder / "cert.pfx", folder / "key.pem"
    if period is None:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        f"/CN={SUBJECT}", *[option for extension in extensions for option in ("-addext", extension)],
                        "-keyout", str(key), "-out", str(cert_pem)], check=True, capture_output=True)
    else:
        (folder / "ca.cnf").write_text(CA_CONFIG + "".join(f"{extension.replace('=', ' = ', 1)}\n"
                                                           for extension in extensions))
        (folder / "index.txt").write_text("")
        (folder / "serial").write_text("01\n")
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={SUBJECT}",
                        "-keyout", str(key), "-out", str(folder / "cert.csr")], check=True, capture_output=True)
        subprocess.run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem",
                        "-in", "cert.csr", "-startdate", period[0], "-enddate", period[1], "-out", "cert.pem"],
                       cwd=folder, check=True, capture_output=True)
    secret = password if isinstance(password, bytes) else password.encode()
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(cert_pem),
                    "-out", str(pfx), "-passout", "env:PFX_PASSWORD"],
                   env={**os.environb, b"PFX_PASSWORD": secret}, check=True, capture_output=True)
    key.unlink()
    return cert_pem, pfx
