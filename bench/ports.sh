# Sourced by the benchmark scripts.

# A port p such that p and p+1 are both free (the node's health endpoint
# listens one above its API port), below the ephemeral range.
free_port_pair() {
  python3 - <<'PY'
import random, socket
for _ in range(500):
    p = random.randint(20000, 32000)
    socks, ok = [], True
    for q in (p, p + 1):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", q))
            socks.append(s)
        except OSError:
            ok = False
    for s in socks:
        s.close()
    if ok:
        print(p)
        break
PY
}
