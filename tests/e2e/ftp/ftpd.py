"""A pyftpdlib server for the FTP gateway tests: python3 ftpd.py PORT ROOT [dos] [masquerade].
Anonymous users read ROOT but for ROOT/private; "alice" (password "secret") reads and writes
ROOT. With "dos"
the listing is in the DOS form; with "masquerade" PASV replies name another address; with
"nosize" SIZE is not understood; with "longsize" SIZE names ten bytes more than the file holds
(a file that grows, or a transfer cut short); with "junk" every listing is 1.5 MB of lines in
neither form, the first one long and holding an escape byte."""
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class DosFS(AbstractedFS):
    """Lists like a DOS server: date, time, <DIR> or size, then the name (blanks and all)."""

    def format_list(self, basedir, listing, ignore_err=True):
        for name in listing:
            st = os.stat(os.path.join(basedir, name))
            stamp = time.strftime("%m-%d-%y  %I:%M%p", time.gmtime(st.st_mtime))
            kind = "<DIR>" if os.path.isdir(os.path.join(basedir, name)) else str(st.st_size)
            yield f"{stamp} {kind:>14} {name}\r\n".encode("utf8", self.cmd_channel.unicode_errors)


class JunkFS(AbstractedFS):
    """Lists nothing a listing parser can read."""

    def format_list(self, basedir, listing, ignore_err=True):
        yield b"\x1b[31m" + b"A" * 5000 + b"\r\n"
        line = b"no listing here, only junk\r\n"
        for _ in range(1536 * 1024 // len(line)):
            yield line


def main():
    port, root = int(sys.argv[1]), sys.argv[2]
    flags = sys.argv[3:]
    authorizer = DummyAuthorizer()
    authorizer.add_user("alice", "secret", root, perm="elradfmwM")
    authorizer.add_anonymous(root)
    authorizer.override_perm("anonymous", os.path.join(root, "private"), "el", recursive=True)
    handler = type("Handler", (FTPHandler,), {})
    handler.authorizer = authorizer
    handler.passive_ports = None
    if "dos" in flags:
        handler.abstracted_fs = DosFS
    if "junk" in flags:
        handler.abstracted_fs = JunkFS
    if "nosize" in flags:
        handler.ftp_SIZE = lambda self, path: self.respond("502 Command not implemented.")
    if "longsize" in flags:
        handler.ftp_SIZE = lambda self, path: self.respond(f"213 {os.path.getsize(path) + 10}")
    if "masquerade" in flags:
        handler.masquerade_address = "10.255.255.1"
    # "at=ADDRESS" serves on another loopback address than 127.0.0.1.
    address = next((f[3:] for f in flags if f.startswith("at=")), "127.0.0.1")
    server = FTPServer((address, port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
