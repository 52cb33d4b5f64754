-- wrk script: every request carries a token never sent before.
--   wrk -tT ... -s tokens.lua http://VERIFIER/ -- TOKENS_FILE T
-- Each thread reads the file and takes its own slice (thread k of T takes
-- lines k, k+T, k+2T, ...), so no token is sent twice as long as the file
-- holds more tokens than the run sends; a thread that runs out starts its
-- slice again (and the repeats show as non-2xx answers).
local counter = 0
function setup(thread)
   thread:set("tid", counter)
   counter = counter + 1
end

local requests, n, i

function init(args)
   local path, threads = args[1], tonumber(args[2])
   local k = tid or 0
   requests, n, i = {}, 0, 0
   local line_no = 0
   for line in io.lines(path) do
      if line_no % threads == k then
         n = n + 1
         requests[n] = wrk.format("GET", "/", { ["Authorization"] = "Bearer " .. line })
      end
      line_no = line_no + 1
   end
end

function request()
   i = i % n + 1
   return requests[i]
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "RESULT requests=%d rps=%.1f p50_us=%d p99_us=%d non2xx=%d sockerr=%d\n",
      summary.requests, summary.requests / (summary.duration / 1e6),
      latency:percentile(50), latency:percentile(99), e.status,
      e.connect + e.read + e.write + e.timeout))
end
