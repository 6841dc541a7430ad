"""A throw-away Kerberos realm for the login tests: Debian's krb5kdc run without root under a
temporary directory on a free loopback port, with principals and keytabs made by kadmin.local."""
import os
import signal
import subprocess
from pathlib import Path

from conftest import free_port, wait_for  # noqa: E402
from peers import port_open  # noqa: E402

REALM = "FRELLA.TEST"
SERVICE = f"HTTP/localhost@{REALM}"
USERS = ("alice", "bob")


class Kdc:
    def __init__(self, workdir):
        self.dir = Path(workdir) / "kdc"
        self.dir.mkdir()
        self.port = free_port()
        self.proc = None
        self.config = self.dir / "krb5.conf"
        self.keytab = self.dir / "http.keytab"
        self.env = {}

    def _files(self):
        d = self.dir
        # No DNS and no reverse look-ups: the service name is exactly HTTP/localhost.
        self.config.write_text(f"""[libdefaults]
 default_realm = {REALM}
 dns_lookup_kdc = false
 dns_lookup_realm = false
 rdns = false
 dns_canonicalize_hostname = false
 udp_preference_limit = 1
[realms]
 {REALM} = {{
  kdc = 127.0.0.1:{self.port}
 }}
[domain_realm]
 localhost = {REALM}
""")
        (d / "kdc.conf").write_text(f"""[kdcdefaults]
 kdc_listen = 127.0.0.1:{self.port}
 kdc_tcp_listen = 127.0.0.1:{self.port}
[realms]
 {REALM} = {{
  database_name = {d}/principal
  key_stash_file = {d}/stash
  acl_file = {d}/kadm5.acl
  max_life = 1h
 }}
[logging]
 kdc = FILE:{d}/kdc.log
""")
        (d / "kadm5.acl").write_text("")
        self.env = {"KRB5_CONFIG": str(self.config), "KRB5_KDC_PROFILE": str(d / "kdc.conf"),
                    "KRB5_KTNAME": str(self.keytab), "KRB5RCACHETYPE": "none",
                    "KRB5CCNAME": f"FILE:{d}/ccache"}

    def run(self, *args):
        subprocess.run(args, env=dict(os.environ, **self.env), check=True, capture_output=True,
                       timeout=60)

    def kadmin(self, query):
        self.run("/usr/sbin/kadmin.local", "-r", REALM, "-q", query)

    def start(self):
        self._files()
        self.run("/usr/sbin/kdb5_util", "create", "-s", "-r", REALM, "-P", "master-secret")
        self.kadmin("addprinc -randkey HTTP/localhost")
        self.kadmin(f"ktadd -k {self.keytab} HTTP/localhost")
        for user in USERS:
            self.kadmin(f"addprinc -randkey {user}")
            self.kadmin(f"ktadd -k {self.dir / (user + '.keytab')} {user}")
        self.proc = subprocess.Popen(["/usr/sbin/krb5kdc", "-n", "-r", REALM],
                                     env=dict(os.environ, **self.env),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port) or self.proc.poll() is not None, 10) \
                or self.proc.poll() is not None:
            raise RuntimeError("krb5kdc did not start")
        return self

    def kinit(self, user):
        """A ticket-granting ticket for user in the test's credentials cache."""
        self.run("/usr/bin/kinit", "-k", "-t", str(self.dir / (user + ".keytab")), user)

    def kdestroy(self):
        self.run("/usr/bin/kdestroy", "-q")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
