#!/usr/bin/env python3
"""protect: logs in, protects a document the server knows and journals it.

    protect.py HOST PORT USER DOCUMENT

The password is asked for without echo, or read from the first line of
standard input when that is not a terminal. The header key comes from the
setting QVR_HEADER_KEY (or QVR_HEADER_KEY_FILE).
"""

import getpass
import sys

import vizedururid as vz

OPERATION_PROTECT = 1  # the host's own code for "protected"


def main(host: str, port: str, user: str, document: str) -> int:
    password = getpass.getpass() if sys.stdin.isatty() else sys.stdin.readline().rstrip("\n")
    try:
        session = vz.Server(host, int(port)).login(user, password)
        ident = vz.identify(document)
        record = session.query_file(ident)
        if record is None:
            print(f"{document}: the server has no record of {ident}", file=sys.stderr)
            return 1
        wrapped = vz.protect(document, record)
        thumbprint = session.journal(record, OPERATION_PROTECT)
        with vz.open(document) as f:  # the verified content reads back
            size = sum(len(piece) for piece in iter(lambda: f.read(1 << 16), b""))
    except vz.VizedururidError as e:
        print(f"{document}: {e.words} ({e.function}, {e.code})", file=sys.stderr)
        return 1
    print(f"{'protected' if wrapped else 're-keyed'} {document} as {record.filecode} "
          f"copy {record.copyno} ({size} bytes)")
    print(f"journal entry {thumbprint.number} at {thumbprint.time:%Y-%m-%d %H:%M:%S} UTC: "
          f"{thumbprint}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    sys.exit(main(*sys.argv[1:]))
