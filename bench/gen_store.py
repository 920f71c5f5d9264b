#!/usr/bin/env python3
"""Lays out a chunk store with N chunks directly on disk, as the node itself
would have written them: chunks/<id>.dat, meta/<id>.json (indented JSON,
keys in record order, no trailing newline) and checksums/<id>.sha256.

  gen_store.py ROOT COUNT [CHUNK_BYTES]
"""

import hashlib
import json
import os
import sys


def main():
    root, count = sys.argv[1], int(sys.argv[2])
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    dirs = {d: os.path.join(root, d) for d in ("chunks", "meta", "checksums")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    seed = os.urandom(size)
    for i in range(count):
        chunk_id = f"gen-{i:06d}"
        # Distinct bytes per chunk without paying for urandom each time.
        data = i.to_bytes(8, "little") + seed[8:]
        digest = hashlib.sha256(data).hexdigest()
        meta = {"chunk_id": chunk_id, "file_id": f"file-{i // 64:05d}", "index": i % 64,
                "size": len(data), "checksum": digest, "checksum_type": "sha256",
                "stored_at": ""}
        with open(os.path.join(dirs["chunks"], chunk_id + ".dat"), "wb") as f:
            f.write(data)
        with open(os.path.join(dirs["meta"], chunk_id + ".json"), "w") as f:
            f.write(json.dumps(meta, indent=2))
        with open(os.path.join(dirs["checksums"], chunk_id + ".sha256"), "w") as f:
            f.write("sha256:" + digest)


if __name__ == "__main__":
    main()
