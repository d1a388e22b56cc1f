"""A throw-away certificate authority and a server certificate for the cloud fixture's
addresses, made at start: `make_server_context(folder, hosts)` answers the server side's TLS
context. The authority is the one in the folder ("ca.pem" and "ca.key") when a fixture of the
same test made it there before, else a new one written there: a test process trusts one
authority for all its fixtures. The folder is the test's own, made and removed by it."""
import datetime
import ipaddress
import os
import ssl

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def make_server_context(folder, hosts):
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=1)
    pem = serialization.Encoding.PEM
    ca_file, ca_key_file = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    if os.path.exists(ca_key_file):
        with open(ca_key_file, "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), None)
        with open(ca_file, "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
        return _server_context(folder, hosts, ca, ca_key, start, end)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("cloud fixture test authority"))
          .issuer_name(_name("cloud fixture test authority")).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    with open(ca_key_file + ".new", "wb") as f:
        f.write(ca_key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    with open(ca_file, "wb") as f:
        f.write(ca.public_bytes(pem))
    os.rename(ca_key_file + ".new", ca_key_file)
    return _server_context(folder, hosts, ca, ca_key, start, end)


def _server_context(folder, hosts, ca, ca_key, start, end):
    pem = serialization.Encoding.PEM
    names = []
    for host in hosts:
        try:
            names.append(x509.IPAddress(ipaddress.ip_address(host)))
        except ValueError:
            names.append(x509.DNSName(host))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder().subject_name(_name(hosts[0])).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    own = "server-%d" % os.getpid()
    chain, key_file = os.path.join(folder, own + ".pem"), os.path.join(folder, own + ".key")
    with open(chain, "wb") as f:
        f.write(leaf.public_bytes(pem) + ca.public_bytes(pem))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key_file)
    os.remove(key_file)
    os.remove(chain)
    return context
