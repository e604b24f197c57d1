#!/usr/bin/env python3
"""Checks the Windows release that scripts/package-windows.sh made.

  check-package.py VERSION ZIP SETUP        the zip, its exe and README, the installer
  check-package.py --link LNK ARGS DIR      a Start-menu shortcut's arguments and folder

Prints one line per fault and exits 1 if there is any.
"""
import struct
import sys
import zipfile

faults = []


def fault(text):
    faults.append(text)


class PE:
    """The parts of a PE file the checks need: machine, subsystem, resources."""

    def __init__(self, data, name):
        self.name = name
        self.resources = {}
        if data[:2] != b"MZ":
            raise ValueError(f"{name}: not a Windows executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{name}: no PE header")
        self.machine, sections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        if self.magic != 0x20B:
            raise ValueError(f"{name}: not a 64-bit executable")
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        rsrc_rva, _ = struct.unpack_from("<II", data, opt + 112 + 2 * 8)
        self.sections = []
        for i in range(sections):
            s = opt + opt_size + 40 * i
            vsize, va, rsize, raw = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((va, max(vsize, rsize), raw))
        self.data = data
        if rsrc_rva:
            self._walk(self._offset(rsrc_rva), self._offset(rsrc_rva), [])

    def _offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError(f"{self.name}: address {rva:#x} outside every section")

    def _walk(self, base, at, path):
        named, ids = struct.unpack_from("<HH", self.data, at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
            key = path + [name]
            if target & 0x80000000:
                self._walk(base, base + (target & 0x7FFFFFFF), key)
            else:
                rva, size = struct.unpack_from("<II", self.data, base + target)
                off = self._offset(rva)
                self.resources.setdefault(key[0], []).append(self.data[off:off + size])

    def version(self):
        """(fixed file version, ProductVersion string) of the version resource."""
        blobs = self.resources.get(16, [])
        if not blobs:
            return None, None
        blob = blobs[0]
        at = blob.find(struct.pack("<I", 0xFEEF04BD))
        fixed = None
        if at >= 0:
            ms, ls = struct.unpack_from("<II", blob, at + 8)
            fixed = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        key = "ProductVersion\0".encode("utf-16-le")
        at = blob.find(key)
        text = None
        if at >= 0:
            at += len(key)
            at += -at % 4  # values start on a 4-byte boundary
            end = at
            while blob[end:end + 2] != b"\0\0":
                end += 2
            text = blob[at:end].decode("utf-16-le")
        return fixed, text

    def icon_sizes(self):
        groups = self.resources.get(14, [])
        if not groups:
            return []
        g = groups[0]
        count = struct.unpack_from("<H", g, 4)[0]
        return sorted((g[6 + 14 * i] or 256) for i in range(count))


def check_pe(data, name, version, console):
    try:
        pe = PE(data, name)
    except (ValueError, struct.error) as e:
        fault(str(e))
        return
    if pe.machine != 0x8664:
        fault(f"{name}: machine {pe.machine:#x}, not x86-64")
    want = 3 if console else 2
    if pe.subsystem != want:
        fault(f"{name}: subsystem {pe.subsystem}, want {want}")
    fixed, text = pe.version()
    if fixed != version + ".0":
        fault(f"{name}: file version {fixed}, want {version}.0")
    if text != version:
        fault(f"{name}: ProductVersion {text!r}, want {version!r}")
    if console and pe.icon_sizes() != [16, 24, 32, 48, 256]:
        fault(f"{name}: icon sizes {pe.icon_sizes()}")


def check_readme(data, version):
    if not data.startswith(b"\xef\xbb\xbf"):
        fault("README.txt: no UTF-8 byte order mark")
    if data.replace(b"\r\n", b"").find(b"\n") >= 0:
        fault("README.txt: a line does not end in CRLF")
    text = data.decode("utf-8", errors="replace")
    if "@VERSION@" in text or f"calvane-client {version}" not in text:
        fault("README.txt: version not filled in")
    for want in ("双击 calvane-client.exe", "Double-click calvane-client.exe", "cmd:", "PowerShell:",
                 "calvane-client pull alpine:3.20", ".\\calvane-client pull alpine:3.20", "docker load -i"):
        if want not in text:
            fault(f"README.txt: no {want!r}")


def check_release(version, zip_path, setup_path):
    top = f"calvane-client-{version}-windows-x86_64/"
    with zipfile.ZipFile(zip_path) as z:
        names = sorted(z.namelist())
        want = [top + "README.txt", top + "calvane-client.exe"]
        if names != want:
            fault(f"{zip_path}: holds {names}, want {want}")
        bad = z.testzip()
        if bad:
            fault(f"{zip_path}: {bad} is damaged")
        if top + "calvane-client.exe" in names:
            check_pe(z.read(top + "calvane-client.exe"), "calvane-client.exe", version, console=True)
        if top + "README.txt" in names:
            check_readme(z.read(top + "README.txt"), version)
    with open(setup_path, "rb") as f:
        check_pe(f.read(), setup_path, version, console=False)


def link_strings(data):
    """The shortcut's string fields (name, relative path, folder, arguments, icon)."""
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x1:  # an item ID list
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if flags & 0x2:  # link info
        at += struct.unpack_from("<I", data, at)[0]
    wide = bool(flags & 0x80)
    out = {}
    for bit, field in ((0x4, "name"), (0x8, "relative"), (0x10, "folder"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            n = struct.unpack_from("<H", data, at)[0]
            size = 2 * n if wide else n
            raw = data[at + 2:at + 2 + size]
            # Wine counts a closing NUL that Windows leaves out.
            out[field] = raw.decode("utf-16-le" if wide else "latin-1").rstrip("\0")
            at += 2 + size
    return out


def check_link(path, arguments, folder):
    with open(path, "rb") as f:
        s = link_strings(f.read())
    if s.get("arguments") != arguments:
        fault(f"{path}: arguments {s.get('arguments')!r}, want {arguments!r}")
    if s.get("folder", "").lower() != folder.lower():
        fault(f"{path}: working folder {s.get('folder')!r}, want {folder!r}")


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "--link":
        check_link(*args[1:])
    elif len(args) == 3:
        check_release(*args)
    else:
        sys.exit(__doc__)
    for f in faults:
        print(f"check-package: {f}", file=sys.stderr)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
