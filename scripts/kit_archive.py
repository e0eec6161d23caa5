"""Packs a folder into an archive that depends on nothing but the files' contents, names and
modes: every entry dated at one given time, entries in sorted order, no owner names or ids, and
(gzip) no name or time in the compressed stream. Two runs on equal folders give equal bytes.

    kit_archive.py --folder DIR --top NAME --mtime SECONDS --output FILE.tar.gz|FILE.zip

Each entry's path starts with NAME/ (the one folder at the archive's top). Regular files and
folders only: a link or any other kind of file is refused. A file is executable (0755) when its
owner may run it, otherwise 0644; folders are 0755.
"""

import argparse
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile


def entries(folder):
    """(path inside the folder with / separators, full path, is_folder), sorted by path."""
    found = []
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            full = os.path.join(parent, name)
            mode = os.lstat(full).st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                raise SystemExit("kit_archive.py: %s is neither a file nor a folder" % full)
            found.append((os.path.relpath(full, folder).replace(os.sep, "/"), full,
                          stat.S_ISDIR(mode)))
    return sorted(found)


def mode_of(full, is_folder):
    if is_folder or os.lstat(full).st_mode & stat.S_IXUSR:
        return 0o755
    return 0o644


def write_tar_gz(output, top, items, mtime):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, full, is_folder in [(top, None, True)] + items:
            info = tarfile.TarInfo(name if full is None else top + "/" + name)
            info.mtime = mtime
            info.mode = 0o755 if full is None else mode_of(full, is_folder)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if is_folder:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = os.path.getsize(full)
                with open(full, "rb") as f:
                    tar.addfile(info, f)
    with open(output, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
            gz.write(raw.getvalue())


def write_zip(output, top, items, mtime):
    # Zip times are local calendar times without a zone, from 1980: the UTC calendar time of
    # the given second, so that the bytes do not depend on the machine's zone.
    date_time = time.gmtime(max(mtime, 315532800))[:6]
    with zipfile.ZipFile(output, "w") as archive:
        for name, full, is_folder in [(top, None, True)] + items:
            path = name if full is None else top + "/" + name
            info = zipfile.ZipInfo(path + "/" if is_folder else path, date_time)
            info.create_system = 3  # Unix: the modes below are read
            mode = 0o755 if full is None else mode_of(full, is_folder)
            info.external_attr = ((stat.S_IFDIR if is_folder else stat.S_IFREG) | mode) << 16
            if is_folder:
                info.external_attr |= 0x10  # the MS-DOS folder flag
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(full, "rb") as f:
                    archive.writestr(info, f.read(), compresslevel=9)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--top", required=True)
    parser.add_argument("--mtime", required=True, type=int)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    if "/" in args.top or args.top in ("", ".", ".."):
        parser.error("--top is one folder name")
    items = entries(args.folder)
    if args.output.endswith(".tar.gz"):
        write_tar_gz(args.output, args.top, items, args.mtime)
    elif args.output.endswith(".zip"):
        write_zip(args.output, args.top, items, args.mtime)
    else:
        parser.error("--output ends in .tar.gz or .zip")
    return 0


if __name__ == "__main__":
    sys.exit(main())
