#!/usr/bin/env python3
"""Rewrites an image in a dir: layout (buildah push IMAGE dir:DIR) so that its
configuration no longer names the build: bookworm's buildah writes the build
container's ID ("container") and a random host name into a Docker-format
configuration, so two builds of the same files would get two image IDs. The
layers are left alone; the configuration gets the same fields in the same
order minus those, and the manifest points at it.

    reproducible_config.py DIR
"""
import hashlib
import json
import os
import sys

folder = sys.argv[1]
manifest_path = os.path.join(folder, "manifest.json")
with open(manifest_path, encoding="utf-8") as f:
    manifest = json.load(f)
old_digest = manifest["config"]["digest"]
old_path = os.path.join(folder, old_digest.split(":", 1)[1])
with open(old_path, encoding="utf-8") as f:
    config = json.load(f)

config.pop("container", None)
for section in ("config", "container_config"):
    if isinstance(config.get(section), dict):
        config[section]["Hostname"] = ""

blob = json.dumps(config, separators=(",", ":")).encode()
digest = hashlib.sha256(blob).hexdigest()
os.remove(old_path)
with open(os.path.join(folder, digest), "wb") as f:
    f.write(blob)
manifest["config"]["digest"] = "sha256:" + digest
manifest["config"]["size"] = len(blob)
with open(manifest_path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, separators=(",", ":"))
print(digest)
