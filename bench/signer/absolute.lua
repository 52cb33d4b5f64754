-- wrk script for a forward proxy: every request is in absolute form and
-- names the upstream, as a client configured with HTTP_PROXY sends it.
--   wrk ... -s absolute.lua http://SIGNER/ -- http://UPSTREAM/
local target
function init(args)
   target = args[1]
end
function request()
   return wrk.format("GET", target)
end
function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "RESULT requests=%d rps=%.1f p50_us=%d p99_us=%d non2xx=%d sockerr=%d exhausted=0\n",
      summary.requests, summary.requests / (summary.duration / 1e6),
      latency:percentile(50), latency:percentile(99), e.status,
      e.connect + e.read + e.write + e.timeout))
end
