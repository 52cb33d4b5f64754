-- wrk script: every request carries a token of this thread's own file.
--   wrk -tT ... -s tokens.lua http://VERIFIER/ -- PREFIX [cycle]
-- Thread k reads PREFIX.k, one token a line, as it sends: the files are
-- written (and so in the page cache) before wrk starts, and init() only
-- opens its file, so no thread loads while another already sends. A thread
-- whose file runs out sends its requests without a token, so that the
-- refusals show as non-2xx answers and fail the round; with "cycle" it
-- starts its file again instead (for a peer that keeps no record of tokens).
local threads = {}
function setup(thread)
   thread:set("tid", #threads)
   table.insert(threads, thread)
end

local file, cycle
function init(args)
   file = assert(io.open(args[1] .. "." .. tid, "r"))
   cycle = args[2] == "cycle"
   exhausted = 0
end

function request()
   local line = file:read("*l")
   if not line and cycle then
      file:seek("set")
      line = file:read("*l")
   end
   if not line then
      exhausted = 1
      return wrk.format("GET", "/")
   end
   return wrk.format("GET", "/", { ["Authorization"] = "Bearer " .. line })
end

function done(summary, latency, requests)
   local e, ran_out = summary.errors, 0
   for _, thread in ipairs(threads) do ran_out = ran_out + (thread:get("exhausted") or 0) end
   io.write(string.format(
      "RESULT requests=%d rps=%.1f p50_us=%d p99_us=%d non2xx=%d sockerr=%d exhausted=%d\n",
      summary.requests, summary.requests / (summary.duration / 1e6),
      latency:percentile(50), latency:percentile(99), e.status,
      e.connect + e.read + e.write + e.timeout, ran_out))
end
