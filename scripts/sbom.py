#!/usr/bin/env python3
"""Writes the SBOM of one released artifact as SPDX 2.3 JSON.

    sbom.py deb FILE.deb OUT --namespace URL --created TIME
    sbom.py source FILE.dsc OUT --namespace URL --created TIME
    sbom.py image RECORD OUT --name REF --image-id ID --version V --arch ARCH
            --namespace URL --created TIME

What a .deb holds comes from the package itself (its control fields and
files) and, for musl, which the programs link statically, from dpkg's records
on the build machine (Static-Built-Using names the version; the copyright
file the licence). What an image holds comes from container/build --record:
every file with its checksums, and each file taken from a Debian package with
that package's name, version, architecture and copyright file. Licences are
read from Debian's machine-readable copyright files (DEP-5) and written as
SPDX expressions; a name SPDX does not know becomes a LicenseRef-.
No SBOM tool is in Debian 12, hence this file; its output is the same for
the same inputs (no time or random value but --created).
"""
import argparse
import hashlib
import json
import pathlib
import re
import subprocess
import sys
import tarfile
import tempfile

# Debian's short licence names (DEP-5) that differ from SPDX's.
DEBIAN_TO_SPDX = {
    "expat": "MIT", "mit": "MIT", "isc": "ISC", "zlib": "Zlib", "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause", "bsd-4-clause": "BSD-4-Clause", "public-domain": "LicenseRef-public-domain",
    "gpl-2": "GPL-2.0-only", "gpl-2+": "GPL-2.0-or-later", "gpl-3": "GPL-3.0-only", "gpl-3+": "GPL-3.0-or-later",
    "lgpl-2": "LGPL-2.0-only", "lgpl-2+": "LGPL-2.0-or-later", "lgpl-2.1": "LGPL-2.1-only",
    "lgpl-2.1+": "LGPL-2.1-or-later", "lgpl-3": "LGPL-3.0-only", "lgpl-3+": "LGPL-3.0-or-later",
    "apache-2.0": "Apache-2.0", "mpl-2.0": "MPL-2.0", "cc0-1.0": "CC0-1.0", "cc0": "CC0-1.0",
    "unicode-dfs-2016": "Unicode-DFS-2016", "gfdl-1.3+": "GFDL-1.3-or-later",
    "gpl-2+ with autoconf exception": "GPL-2.0-or-later WITH Autoconf-exception-2.0",
    "gpl-3+ with autoconf exception": "GPL-3.0-or-later WITH Autoconf-exception-3.0",
    "gpl-3+ with bison exception": "GPL-3.0-or-later WITH Bison-exception-2.2",
    "gpl-3+ with gcc-exception-3.1": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
KNOWN_SPDX = set(DEBIAN_TO_SPDX.values())


def spdx_licence(name):
    """One DEP-5 licence name (maybe "A or B", "A and B") as SPDX."""
    name = " ".join(name.split())
    for word, op in ((" or ", " OR "), (" and ", " AND ")):
        parts = re.split(word, name, flags=re.I)
        if len(parts) > 1:
            return "(" + op.join(spdx_licence(p) for p in parts) + ")"
    key = name.lower().rstrip(",")
    if key in DEBIAN_TO_SPDX:
        return DEBIAN_TO_SPDX[key]
    if name in KNOWN_SPDX:
        return name
    return "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", name).strip("-")


def licences(copyright_text):
    """The licences of a DEP-5 copyright file's Files paragraphs, as one
    SPDX expression (AND of them all), or NOASSERTION when the file is not
    machine-readable."""
    if not copyright_text or not copyright_text.startswith("Format:"):
        return "NOASSERTION"
    found = []
    for paragraph in re.split(r"\n\s*\n", copyright_text):
        if not re.search(r"^Files:", paragraph, re.M):
            continue
        m = re.search(r"^License:[ \t]*(\S[^\n]*)", paragraph, re.M)
        if m:
            expr = spdx_licence(m.group(1).strip())
            if expr not in found:
                found.append(expr)
    if not found:
        return "NOASSERTION"
    return found[0] if len(found) == 1 else " AND ".join(sorted(found))


def ref(kind, name):
    return "SPDXRef-" + kind + "-" + re.sub(r"[^A-Za-z0-9.-]+", "-", name).strip("-")


def deb_package(name, version, arch, licence, spdx_id=None, files_analyzed=False, comment=None):
    package = {
        "SPDXID": spdx_id or ref("Package", f"{name}-{arch}"),
        "name": name, "versionInfo": version,
        "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION",
        "filesAnalyzed": files_analyzed, "licenseConcluded": "NOASSERTION",
        "licenseDeclared": licence, "copyrightText": "NOASSERTION",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": f"pkg:deb/debian/{name}@{version}?arch={arch}"}],
    }
    if comment:
        package["comment"] = comment
    return package


def file_entry(path, sha1, sha256, spdx_id):
    return {"SPDXID": spdx_id, "fileName": "." + path if path.startswith("/") else "./" + path,
            "checksums": [{"algorithm": "SHA1", "checksumValue": sha1},
                          {"algorithm": "SHA256", "checksumValue": sha256}],
            "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"}


def verification_code(sha1s):
    """SPDX's package verification code: SHA-1 of the sorted files' SHA-1s."""
    return {"packageVerificationCodeValue": hashlib.sha1("".join(sorted(sha1s)).encode()).hexdigest()}


def document(name, namespace, created, packages, files, relationships, described):
    return {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": name, "documentNamespace": namespace,
        "creationInfo": {"created": created,
                         "creators": ["Organization: Sumora maintainers", "Tool: sumora-sbom.py"]},
        "documentDescribes": [described],
        "packages": packages, "files": files,
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": described}] + relationships,
    }


def dpkg_version(package):
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                          text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def musl_package(version, arch, static_built_using=None):
    """musl as the build machine's dpkg records it (musl-dev of that
    architecture): the version the programs were linked with."""
    if static_built_using:
        m = re.search(r"musl \(= ([^)]+)\)", static_built_using)
        if m:
            version = m.group(1)
    recorded = dpkg_version(f"musl-dev:{arch}") or dpkg_version("musl-dev")
    if recorded and recorded != version:
        sys.exit(f"musl-dev:{arch} is {recorded} here, the artifact was linked with musl {version}")
    copyright_file = pathlib.Path("/usr/share/doc/musl-dev/copyright")
    text = copyright_file.read_text(errors="replace") if copyright_file.exists() else ""
    # musl's source package is musl; musl-dev carries the static libc.
    return deb_package("musl", version, arch, licences(text), spdx_id=ref("Package", f"musl-{arch}"),
                       comment="linked statically into every program (musl-dev's libc.a)")


def files_of_tree(root):
    """[(path inside, sha1, sha256)] of every regular file below root."""
    found = []
    for path in sorted(p for p in pathlib.Path(root).rglob("*") if p.is_file() and not p.is_symlink()):
        data = path.read_bytes()
        found.append(("/" + str(path.relative_to(root)), hashlib.sha1(data).hexdigest(),
                      hashlib.sha256(data).hexdigest()))
    return found


def sbom_deb(args):
    deb = pathlib.Path(args.artifact)
    fields = {}
    for field in ("Package", "Version", "Architecture", "Static-Built-Using", "Source"):
        done = subprocess.run(["dpkg-deb", "-f", str(deb), field], capture_output=True, text=True,
                              check=True)
        fields[field] = done.stdout.strip()
    name, version, arch = fields["Package"], fields["Version"], fields["Architecture"]
    with tempfile.TemporaryDirectory() as tree:
        subprocess.run(["dpkg-deb", "-x", str(deb), tree], check=True)
        files = files_of_tree(tree)
        copyright_file = pathlib.Path(tree) / "usr/share/doc" / name / "copyright"
        text = copyright_file.read_text(errors="replace") if copyright_file.exists() else ""
    main_id = ref("Package", name)
    main = own_package(main_id, name, version, deb, files, licences(text), arch)
    entries, relationships = contents(main_id, files)
    packages = [main]
    if fields["Static-Built-Using"]:
        musl = musl_package(None, arch, fields["Static-Built-Using"])
        packages.append(musl)
        relationships.append({"spdxElementId": main_id, "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": musl["SPDXID"]})
    write(args, document(deb.name, args.namespace, args.created, packages, entries, relationships,
                         main_id))


def own_package(main_id, name, version, artifact, files, licence, arch, **purpose):
    """The SPDX package of one of Sumora's own artifacts (a .deb or the
    source package): its files' verification code and its own sum."""
    return {
        "SPDXID": main_id, "name": name, "versionInfo": version,
        "supplier": "Organization: Sumora maintainers", "downloadLocation": "NOASSERTION",
        "packageFileName": artifact.name, "filesAnalyzed": True,
        "packageVerificationCode": verification_code([f[1] for f in files]),
        "checksums": [{"algorithm": "SHA256", "checksumValue": sha256_file(artifact)}],
        "licenseConcluded": "NOASSERTION", "licenseDeclared": licence,
        "licenseInfoFromFiles": ["NOASSERTION"], "copyrightText": "NOASSERTION",
        **purpose,
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": f"pkg:deb/sumora/{name}@{version}?arch={arch}"}],
    }


def contents(main_id, files):
    """The file entries of (path, sha1, sha256) files, and that main_id
    contains each."""
    entries = [file_entry(p, s1, s256, ref("File", p)) for p, s1, s256 in files]
    relationships = [{"spdxElementId": main_id, "relationshipType": "CONTAINS",
                      "relatedSpdxElement": e["SPDXID"]} for e in entries]
    return entries, relationships


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def sbom_source(args):
    dsc = pathlib.Path(args.artifact)
    text = dsc.read_text()
    name = re.search(r"^Source: (\S+)", text, re.M).group(1)
    version = re.search(r"^Version: (\S+)", text, re.M).group(1)
    tarballs = re.findall(r"^ [0-9a-f]{64} \d+ (\S+\.tar\.\w+)$", text, re.M)
    files = []
    with tempfile.TemporaryDirectory() as tree:
        for tarball in tarballs:
            with tarfile.open(dsc.parent / tarball) as t:
                t.extractall(tree, filter="data") if hasattr(tarfile, "data_filter") else t.extractall(tree)
        top = next(pathlib.Path(tree).iterdir())
        files = files_of_tree(top)
        copyright_file = top / "debian/copyright"
        licence = licences(copyright_file.read_text()) if copyright_file.exists() else "NOASSERTION"
    main_id = ref("Package", f"{name}-source")
    main = own_package(main_id, name, version, dsc, files, licence, "source", primaryPackagePurpose="SOURCE")
    entries, relationships = contents(main_id, files)
    write(args, document(dsc.name, args.namespace, args.created, [main], entries, relationships,
                         main_id))


def sbom_image(args):
    record = pathlib.Path(args.artifact)
    files = [line.split("\t") for line in (record / "files.tsv").read_text().splitlines() if line]
    debian = [line.split("\t") for line in (record / "debian.tsv").read_text().splitlines() if line]
    musl_version = (record / "musl").read_text().strip()
    arch = args.arch
    main_id = ref("Package", "image")
    main = {
        "SPDXID": main_id, "name": args.name, "versionInfo": args.version,
        "supplier": "Organization: Sumora maintainers", "downloadLocation": "NOASSERTION",
        "filesAnalyzed": True, "primaryPackagePurpose": "CONTAINER",
        "packageVerificationCode": verification_code([f[1] for f in files]),
        "checksums": [{"algorithm": "SHA256", "checksumValue": args.image_id.split(":")[-1]}],
        "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
        "licenseInfoFromFiles": ["NOASSERTION"], "copyrightText": "NOASSERTION",
        "comment": "checksum: the image ID, the SHA-256 of the image's configuration",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": f"pkg:oci/{args.name.rsplit('/', 1)[-1].split(':')[0]}"
                                              f"@{args.image_id}?arch={arch}"}],
    }
    entries = {p: file_entry(p, s1, s256, ref("File", p)) for p, s1, s256 in files}
    relationships = [{"spdxElementId": main_id, "relationshipType": "CONTAINS",
                      "relatedSpdxElement": e["SPDXID"]} for e in entries.values()]
    # Sumora's own files: everything not taken from a Debian package.
    sumora_id = ref("Package", "sumora")
    from_debian = {row[0] for row in debian}
    sumora = {"SPDXID": sumora_id, "name": "sumora", "versionInfo": args.version,
              "supplier": "Organization: Sumora maintainers", "downloadLocation": "NOASSERTION",
              "filesAnalyzed": False, "licenseConcluded": "NOASSERTION",
              "licenseDeclared": args.licence, "copyrightText": "NOASSERTION",
              "comment": "the programs, the init, the health check, the page and the configs"}
    musl = musl_package(musl_version, arch)
    packages = [main, sumora, musl]
    relationships += [{"spdxElementId": main_id, "relationshipType": "CONTAINS",
                       "relatedSpdxElement": sumora_id},
                      {"spdxElementId": sumora_id, "relationshipType": "STATIC_LINK",
                       "relatedSpdxElement": musl["SPDXID"]}]
    seen = {}
    for path, name, version, deb_arch in debian:
        if name not in seen:
            copyright_file = record / "copyright" / name
            text = copyright_file.read_text(errors="replace") if copyright_file.exists() else ""
            seen[name] = deb_package(name, version, deb_arch, licences(text))
            packages.append(seen[name])
            relationships.append({"spdxElementId": main_id, "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": seen[name]["SPDXID"]})
        if path in entries:
            relationships.append({"spdxElementId": seen[name]["SPDXID"], "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": entries[path]["SPDXID"]})
    for path, entry in entries.items():
        if path not in from_debian and not path.startswith("/etc/passwd") and \
                not path.startswith("/etc/group"):
            relationships.append({"spdxElementId": sumora_id, "relationshipType": "CONTAINS",
                                  "relatedSpdxElement": entry["SPDXID"]})
    write(args, document(args.name, args.namespace, args.created, packages, list(entries.values()),
                         relationships, main_id))


def write(args, doc):
    pathlib.Path(args.out).write_text(json.dumps(doc, indent=1, sort_keys=True) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["deb", "source", "image"])
    parser.add_argument("artifact", help="the .deb, the .dsc, or the image's record folder")
    parser.add_argument("out")
    parser.add_argument("--namespace", required=True, help="the document's unique URI")
    parser.add_argument("--created", required=True, help="the creation time, YYYY-MM-DDThh:mm:ssZ")
    parser.add_argument("--name", help="the image's name")
    parser.add_argument("--image-id", help="the image's ID (sha256:...)")
    parser.add_argument("--version", help="the image's version")
    parser.add_argument("--arch", help="the image's Debian architecture")
    parser.add_argument("--licence", default="ISC", help="Sumora's own licence (SPDX)")
    args = parser.parse_args()
    {"deb": sbom_deb, "source": sbom_source, "image": sbom_image}[args.kind](args)


if __name__ == "__main__":
    main()
