-- wrk script: prints the run's figures as one machine-readable line, so the
-- benchmark does not have to parse wrk's rounded human summary. Defines only
-- done(), so wrk keeps its fast path for building requests.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BXSTAT requests=%d bytes=%d duration_us=%d p50_us=%d p99_us=%d " ..
    "err_status=%d err_connect=%d err_read=%d err_write=%d err_timeout=%d\n",
    summary.requests, summary.bytes, summary.duration,
    latency:percentile(50.0), latency:percentile(99.0),
    e.status, e.connect, e.read, e.write, e.timeout))
end
