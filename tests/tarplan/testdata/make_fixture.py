#!/usr/bin/env python3
"""Derives the plan fixture from the layout rules, independently of the C++
code: headers come from Python's tarfile (ustar), the rest is spelled out.
Writes plan.json next to this script and prints the plan hash and offsets."""
import base64, hashlib, json, os, tarfile

def sha(b): return "sha256:" + hashlib.sha256(b).hexdigest()
def pad(n): return 0 if n % 512 == 0 else 512 - n % 512

def header(name, size):
    ti = tarfile.TarInfo(name)
    ti.size, ti.mode, ti.mtime, ti.uid, ti.gid = size, 0o644, 0, 0, 0
    ti.uname = ti.gname = ""
    return with_device_fields(ti.tobuf(format=tarfile.USTAR_FORMAT, encoding="ascii", errors="strict"))

def with_device_fields(b):
    # Python leaves devmajor/devminor NUL for regular files; the archive
    # writes them as octal zero like every other numeric field, so set them
    # and checksum again.
    b = bytearray(b)
    b[329:345] = b"0000000\0" * 2
    b[148:156] = b" " * 8
    b[148:156] = b"%06o\0 " % sum(b)
    return bytes(b)

# Keep in step with FixtureImage() in plan_test.cc.
config = b'{"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}}'
l1, l2, l3 = b"layer one <&>", b"x" * 512, b""
manifest_layers = [l1, l2, l1, l3]
reference = "registry.example/owner/app:1.2"
resolved = sha(b"fixture manifest")
etag = '"' + resolved + '"'
config_name = sha(config)

manifest = ('[{"Config":"%s","RepoTags":["%s"],"Layers":[%s]}]' % (
    config_name, reference,
    ",".join('"%s.tar.gz"' % sha(l)[7:] for l in manifest_layers))).encode()

offset = 512 + len(config) + pad(len(config))
layers, seen = [], set()
for l in manifest_layers:
    if sha(l) in seen: continue
    seen.add(sha(l))
    layers.append(dict(digest=sha(l), size=len(l), hdr=offset, data=offset + 512,
                       header=header(sha(l)[7:] + ".tar.gz", len(l))))
    offset += 512 + len(l) + pad(len(l))
manifest_offset = offset
trailing = manifest_offset + 512 + len(manifest) + pad(len(manifest))
total = trailing + 1024
cfg_hdr, man_hdr = header(config_name, len(config)), header("manifest.json", len(manifest))

h = hashlib.sha256()
h.update(("v1\ntotal=%d\netag=%s\n" % (total, etag)).encode())
h.update(b"cfg_hdr=%d\n" % len(cfg_hdr) + cfg_hdr)
h.update(b"cfg=%d\n" % len(config) + config)
h.update(b"layers=%d\n" % len(layers))
for l in layers:
    h.update(("%s:%d:%d:%d\n" % (l["digest"], l["size"], l["hdr"], l["data"])).encode() + l["header"])
h.update(b"manifest_hdr=%d\n" % len(man_hdr) + man_hdr)
h.update(b"manifest=%d\n" % len(manifest) + manifest)
plan_hash = "sha256:" + h.hexdigest()

b64 = lambda b: base64.b64encode(b).decode()
esc = lambda s: s.replace('"', '\\"')
text = ('{"reference":"%s","platform":"linux/amd64","resolved_digest":"%s","etag":"%s","total":%d,'
        '"plan_hash":"%s","config_name":"%s","config_header":"%s","config_bytes":"%s",'
        '"manifest_header":"%s","manifest_bytes":"%s","manifest_offset":%d,"trailing_offset":%d,"layers":[%s]}') % (
    reference, resolved, esc(etag), total, plan_hash, config_name, b64(cfg_hdr), b64(config),
    b64(man_hdr), b64(manifest), manifest_offset, trailing,
    ",".join('{"digest":"%s","size":%d,"tar_data_offset":%d}' % (l["digest"], l["size"], l["data"]) for l in layers))
json.loads(text)  # well-formed
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "plan.json"), "w") as f:
    f.write(text)
print("plan_hash", plan_hash)
print("total", total, "manifest_offset", manifest_offset, "trailing", trailing)
print("layer offsets", [(l["hdr"], l["data"]) for l in layers])
print("manifest.json", manifest.decode())
