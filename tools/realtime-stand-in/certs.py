"""The stand-in's files made by outside programs: a test CA and a server certificate for
127.0.0.1 and localhost (openssl), and the speech it plays (espeak-ng)."""

import os
import shutil
import subprocess

SPEECH_TEXT = "Hello, this is the stand-in for the Realtime service. How can I help you today?"


class SetupError(Exception):
    pass


def _run(argv, cwd):
    try:
        r = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except FileNotFoundError:
        raise SetupError("%s is not installed (scripts/bootstrap installs it)" % argv[0])
    except subprocess.TimeoutExpired:
        raise SetupError("%s did not finish within 60 s" % argv[0])
    if r.returncode != 0:
        raise SetupError("%s failed: %s" % (" ".join(argv[:3]), r.stderr.decode(errors="replace").strip()[:500]))
    return r


def make_certificates(d):
    """D/ca.pem (what the client trusts), D/server.pem and D/server.key. An existing set
    is kept while the server certificate has more than a day to run."""
    files = {n: os.path.join(d, n) for n in ("ca.pem", "ca.key", "server.pem", "server.key")}
    if all(os.path.exists(p) for p in files.values()):
        try:
            _run(["openssl", "x509", "-checkend", "86400", "-noout", "-in", files["server.pem"]], d)
            return files
        except SetupError:
            pass
    tmp = os.path.join(d, ".certs.tmp")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp, mode=0o700)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run(
        ["openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
         "-subj", "/CN=Realtime stand-in test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        tmp,
    )
    _run(["openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"], tmp)
    with open(os.path.join(tmp, "server.ext"), "w") as f:
        f.write(
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        )
    _run(
        ["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-days", "825", "-extfile", "server.ext", "-out", "server.pem"],
        tmp,
    )
    for name, path in files.items():
        os.chmod(os.path.join(tmp, name), 0o600 if name.endswith(".key") else 0o644)
        os.replace(os.path.join(tmp, name), path)
    shutil.rmtree(tmp, ignore_errors=True)
    return files


def make_speech(d):
    path = os.path.join(d, "speech.wav")
    if not os.path.exists(path):
        tmp = path + ".tmp"
        _run(["espeak-ng", "-w", tmp, SPEECH_TEXT], d)
        os.replace(tmp, path)
    return path
