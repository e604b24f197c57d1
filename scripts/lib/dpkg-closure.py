"""What a Debian 12 minbase system holds, from this machine's dpkg database:
the Priority: required and Essential packages, apt, and what they depend on.

  dpkg-closure.py status OUT        writes a dpkg status file of minbase alone
  dpkg-closure.py programs DIR PKG... links into DIR the programs (in /bin,
                                    /sbin, /usr/bin, /usr/sbin) of minbase, the
                                    packages named and what they depend on
"""
import os
import re
import subprocess
import sys


def installed():
    entries, provides = {}, {}
    for para in open("/var/lib/dpkg/status").read().split("\n\n"):
        f = dict(re.findall(r"^([\w-]+): (.*)$", para, re.M))
        if f.get("Status") != "install ok installed" or f.get("Architecture") not in ("amd64", "all"):
            continue
        f["_entry"] = para.strip()
        entries[f["Package"]] = f
        for p in f.get("Provides", "").split(","):
            if p.strip():
                provides.setdefault(p.split()[0], f["Package"])
    return entries, provides


def closure(names, entries, provides):
    """The names with minbase and their Depends and Pre-Depends; of a choice,
    the first alternative that is installed."""
    todo = list(names) + [n for n, f in entries.items()
                          if f.get("Priority") == "required" or f.get("Essential") == "yes" or n == "apt"]
    seen = set()
    while todo:
        n = todo.pop()
        if n in seen:
            continue
        seen.add(n)
        for field in ("Depends", "Pre-Depends"):
            for dep in filter(None, (d.strip() for d in entries[n].get(field, "").split(","))):
                for alt in dep.split("|"):
                    a = alt.split()[0].split(":")[0]
                    if a in entries or a in provides:
                        todo.append(a if a in entries else provides[a])
                        break
    return seen


def main():
    entries, provides = installed()
    if sys.argv[1] == "status":
        base = closure([], entries, provides)
        with open(sys.argv[2], "w") as out:
            out.write("\n\n".join(entries[n]["_entry"] for n in sorted(base)) + "\n\n")
        print(f"minbase: {len(base)} packages", file=sys.stderr)
    elif sys.argv[1] == "programs":
        names = sys.argv[3:]
        missing = [n for n in names if n not in entries]
        if missing:
            sys.exit(f"not installed here: {' '.join(missing)}")
        pkgs = sorted(closure(names, entries, provides))
        files = subprocess.run(["dpkg-query", "-L", *pkgs], capture_output=True, text=True).stdout.split("\n")
        for path in files:
            if re.match(r"^(/usr)?/s?bin/[^/]+$", path) and os.path.isfile(path) and os.access(path, os.X_OK):
                link = os.path.join(sys.argv[2], os.path.basename(path))
                if not os.path.lexists(link):
                    os.symlink(path, link)
    else:
        sys.exit(__doc__)


main()
