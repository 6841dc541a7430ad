"""A real slapd for the directory tests: its own mdb database and configuration under a temporary
directory, plain LDAP and LDAPS on free loopback ports, a test CA the fixture makes with openssl,
and users and groups loaded with ldapadd. Started in the foreground and stopped by its PID."""
import os
import signal
import subprocess
from pathlib import Path

from conftest import free_port, wait_for
from peers import port_open

BASE = "dc=example,dc=org"
SERVICE_DN = f"cn=proxy,{BASE}"
SERVICE_PASSWORD = "Svc-pw-4711"
ADMIN_DN = f"cn=admin,{BASE}"
ADMIN_PASSWORD = "Adm-pw-0815"
PASSWORDS = {"alice": "Al1ce-pw", "bob": "B0b-pw", "carol": "Car0l-pw"}
GROUP_FILTER = "(|(objectClass=groupOfNames)(objectClass=posixGroup))"


def user_dn(uid):
    return f"uid={uid},ou=people,{BASE}"


def user_ldif(uid):
    return (f"dn: {user_dn(uid)}\nobjectClass: inetOrgPerson\nuid: {uid}\ncn: {uid}\n"
            f"sn: {uid}\nuserPassword: {PASSWORDS[uid]}\n\n")


# alice is in staff (groupOfNames/member), carol in devs (posixGroup/memberUid), bob in neither.
DIRECTORY = (
    f"dn: {BASE}\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
    f"dn: ou=people,{BASE}\nobjectClass: organizationalUnit\nou: people\n\n"
    f"dn: ou=groups,{BASE}\nobjectClass: organizationalUnit\nou: groups\n\n"
    f"dn: {SERVICE_DN}\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
    f"cn: proxy\nuserPassword: {SERVICE_PASSWORD}\n\n"
    + user_ldif("alice") + user_ldif("bob") + user_ldif("carol") +
    f"dn: cn=staff,ou=groups,{BASE}\nobjectClass: groupOfNames\ncn: staff\n"
    f"member: {user_dn('alice')}\n\n"
    f"dn: cn=devs,ou=groups,{BASE}\nobjectClass: posixGroup\ncn: devs\ngidNumber: 5000\n"
    f"memberUid: carol\n\n")

# Only the service account reads the tree; users may only bind (and read themselves and the
# base), so a search on a connection last bound as a user succeeds but finds nobody else.
CONFIG = """include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/nis.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {dir}/slapd.pid
argsfile {dir}/slapd.args
TLSCACertificateFile {dir}/ca.crt
TLSCertificateFile {dir}/server.crt
TLSCertificateKeyFile {dir}/server.key
database mdb
maxsize 10485760
suffix "{base}"
rootdn "{admin}"
rootpw {admin_pw}
directory {dir}/db
access to attrs=userPassword by anonymous auth by * none
access to dn.base="{base}" by * read
access to * by dn.exact="{service}" read by self read by * none
"""


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(directory, name):
    """A self-signed test CA: <name>.key and <name>.crt in directory."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", f"/CN=filtrella test {name}", "-keyout", f"{name}.key",
            "-out", f"{name}.crt", cwd=directory)


def make_server_cert(directory, names):
    """server.key and server.crt for names (subjectAltName), signed by the test CA."""
    (directory / "san.cnf").write_text(f"subjectAltName={names}\n")
    common_name = names.split(",")[0].split(":", 1)[1]
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={common_name}",
            "-keyout", "server.key", "-out", "server.csr", cwd=directory)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.cnf", "-out", "server.crt",
            cwd=directory)


class Slapd:
    """slapd on ldap:// and ldaps:// loopback ports with the test directory loaded."""

    def __init__(self, workdir, names="IP:127.0.0.1,DNS:localhost"):
        self.dir = Path(workdir) / f"slapd-{free_port()}"
        self.port = free_port()
        self.tls_port = free_port()
        self.log = self.dir / "slapd.log"
        self.proc = None
        self.dir.mkdir()
        (self.dir / "db").mkdir()
        make_ca(self.dir, "ca")
        make_ca(self.dir, "other-ca")
        make_server_cert(self.dir, names)
        (self.dir / "slapd.conf").write_text(CONFIG.format(
            dir=self.dir, base=BASE, admin=ADMIN_DN, admin_pw=ADMIN_PASSWORD, service=SERVICE_DN))

    @property
    def ca_file(self):
        return self.dir / "ca.crt"

    @property
    def other_ca_file(self):
        return self.dir / "other-ca.crt"

    def start(self, load=True):
        # -d stats: foreground, with every search and its filter on stderr.
        self.proc = subprocess.Popen(
            ["slapd", "-d", "stats", "-f", str(self.dir / "slapd.conf"), "-h",
             f"ldap://127.0.0.1:{self.port}/ ldaps://127.0.0.1:{self.tls_port}/"],
            stdout=subprocess.DEVNULL, stderr=open(self.log, "ab"))
        if not wait_for(lambda: port_open(self.port) or self.proc.poll() is not None, 15) \
                or self.proc.poll() is not None:
            raise RuntimeError("slapd did not start: " + self.log_text()[-3000:])
        if load:
            self.ldapadd(DIRECTORY)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def restart(self):
        self.stop()
        return self.start(load=False)

    def ldapadd(self, ldif):
        self.ldap_tool("ldapadd", ldif)

    def ldapmodify(self, ldif):
        self.ldap_tool("ldapmodify", ldif)

    def ldap_tool(self, tool, ldif):
        r = subprocess.run([tool, "-x", "-H", f"ldap://127.0.0.1:{self.port}", "-D", ADMIN_DN,
                            "-w", ADMIN_PASSWORD],
                           input=ldif, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""


def directory_entry(slapd, port=None, ssl=False, starttls=False, ca_file="", max_records=100,
                    bind_password=SERVICE_PASSWORD, group_filter=GROUP_FILTER, timeout=5):
    """One directory item of the proxy's ldap section for the test directory."""
    return ("<directory><enabled>true</enabled><comment>test directory</comment>"
            f"<server>127.0.0.1</server><server_port>{port or slapd.port}</server_port>"
            f"<ssl>{'true' if ssl else 'false'}</ssl><max_records>{max_records}</max_records>"
            "<user_filter>&amp;(objectClass=inetOrgPerson)</user_filter>"
            f"<group_filter>{group_filter}</group_filter>"
            f"<bind_dn>{SERVICE_DN}</bind_dn><bind_password>{bind_password}</bind_password>"
            f"<base_dn>{BASE}</base_dn><ldap_domain>example.org</ldap_domain>"
            "<login_attributes>uid</login_attributes>"
            "<group_attributes>member,memberUid</group_attributes>"
            f"<starttls>{'true' if starttls else 'false'}</starttls>"
            f"<ca_file>{ca_file}</ca_file><timeout>{timeout}</timeout></directory>")


def ldap_section(*entries, enabled=True):
    return f"<ldap><enabled>{'true' if enabled else 'false'}</enabled>{''.join(entries)}</ldap>"
