#!/usr/bin/env python3
"""The signing of the Windows release, with a throwaway certificate made here (run by
./dev windows-test after ./dev windows).

A certificate authority and a code-signing certificate signed by it are made with openssl in a
temporary folder, the certificate packed in a password-protected .pfx; tools/windows/build.sh
--sign then packs the release again into --out (the cross build tree is already up to date),
and every signed file is checked with osslsigncode verify against that authority:
mervantole.exe, data\\app.dll (in the folder and in the zip) and the installer; the installer's
uninstaller is checked under Wine once installed (wine_tests.py --signed). A copy changed after
signing, and a signature checked against another authority, must fail. A missing certificate
file and a wrong password stop the build with a French message and leave nothing behind; the
release of a plain ./dev windows carries no signature.

    signing_tests.py --out DIR     the signed release and the authority (ca.pem) go there
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.join(ROOT, "tools", "windows", "build.sh")
PASSWORD = "jetable-signature-%d" % os.getpid()


def say(text):
    print("\033[1m--> %s\033[0m" % text, flush=True)


def openssl(*args, env=None):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   env=env)


def make_authority(folder, name):
    """A throwaway certificate authority: (certificate, key)."""
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
            "-subj", "/CN=%s" % name, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_signer(folder, authority):
    """A code-signing certificate issued by the authority, packed with its key in a .pfx."""
    ca_cert, ca_key = authority
    key, csr, cert = (os.path.join(folder, "signer" + ext) for ext in (".key", ".csr", ".pem"))
    extensions = os.path.join(folder, "signer.ext")
    with open(extensions, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=MERVANTOLE test signer")
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", extensions)
    pfx = os.path.join(folder, "signer.pfx")
    openssl("pkcs12", "-export", "-inkey", key, "-in", cert, "-certfile", ca_cert, "-out", pfx,
            "-passout", "env:SIGNER_PASSWORD", env=dict(os.environ, SIGNER_PASSWORD=PASSWORD))
    return pfx


def verify(path, ca_cert):
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", ca_cert, "-in", path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode == 0 and "Signature verification: ok" in done.stdout, done.stdout


def build(args, out, password=None):
    env = dict(os.environ)
    env.pop("MERVANTOLE_SIGN_PASSWORD", None)
    if password is not None:
        env["MERVANTOLE_SIGN_PASSWORD"] = password
    done = subprocess.run(["nice", "-n", "19", BUILD] + args + ["--out", out], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout


def packages(folder):
    return sorted(glob.glob(os.path.join(folder, "*.zip")) + glob.glob(os.path.join(folder, "*-setup.exe"))
                  + glob.glob(os.path.join(folder, "*-win64")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    failures = Failures()
    check = failures.check
    work = tempfile.mkdtemp(prefix="mervantole-signing-")
    try:
        authority = make_authority(work, "MERVANTOLE test CA")
        other = make_authority(work, "Another CA")
        pfx = make_signer(work, authority)
        shutil.copy(authority[0], os.path.join(out, "ca.pem"))

        say("A certificate that cannot be used stops the build before anything is made")
        cases = [
            ("missing certificate file", ["--sign", os.path.join(work, "absent.pfx")], PASSWORD, "introuvable"),
            ("wrong password", ["--sign", pfx], PASSWORD + "-faux", "mot de passe"),
            ("password not in the environment", ["--sign", pfx], None, "MERVANTOLE_SIGN_PASSWORD"),
        ]
        for what, options, password, message in cases:
            refused = os.path.join(work, "refused")
            code, output = build(options, refused, password)
            check(code != 0 and message in output and not packages(refused),
                  "%s: refused with « %s »" % (what, output.strip().splitlines()[-1] if output.strip() else ""))

        say("Signed with a throwaway code-signing certificate")
        code, output = build(["--sign", pfx], out, PASSWORD)
        if not check(code == 0, "build.sh --sign signed.pfx (password from MERVANTOLE_SIGN_PASSWORD)"):
            print(output[-4000:])
            return 1
        folder = [p for p in packages(out) if p.endswith("-win64")][0]
        setup = [p for p in packages(out) if p.endswith("-setup.exe")][0]
        archive = [p for p in packages(out) if p.endswith(".zip")][0]
        signed = {"mervantole.exe": os.path.join(folder, "mervantole.exe"),
                  "data\\app.dll": os.path.join(folder, "data", "app.dll"),
                  os.path.basename(setup): setup}
        for name, path in signed.items():
            ok, text = verify(path, authority[0])
            if not check(ok, "%s: signature verified against the test CA" % name):
                print(text)
        with zipfile.ZipFile(archive) as z:
            inside = {n: z.read(n) for n in z.namelist()
                      if n.endswith(("/mervantole.exe", "/data/app.dll"))}
        same = all(data == open(signed["mervantole.exe" if n.endswith(".exe") else "data\\app.dll"], "rb").read()
                   for n, data in inside.items())
        check(len(inside) == 2 and same, "the zip holds the signed mervantole.exe and app.dll")

        say("What must fail the check")
        changed = os.path.join(work, "changed.exe")
        shutil.copy(signed["mervantole.exe"], changed)
        with open(changed, "r+b") as f:
            f.seek(os.path.getsize(changed) // 3)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))
        check(not verify(changed, authority[0])[0], "mervantole.exe with one byte changed after signing")
        check(not verify(setup, other[0])[0], "the installer checked against another CA")
        unsigned = sorted(glob.glob(os.path.join(ROOT, "build", "windows", "mervantole-*-win64", "mervantole.exe")))
        check(bool(unsigned) and not verify(unsigned[0], authority[0])[0]
              and "No signature found" in verify(unsigned[0], authority[0])[1],
              "the exe of a plain ./dev windows carries no signature")
    except subprocess.CalledProcessError as error:
        check(False, "%s: %s" % (" ".join(error.cmd[:3]), (error.stderr or b"").decode(errors="replace").strip()))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return failures.exit_code()


if __name__ == "__main__":
    sys.exit(main())
