-- wrk script: every request asks for a path drawn at random from the file named by
-- the first script argument (one path per line). Requests are formatted once, in
-- init, so that the script costs the load generator as little as possible.
local requests = {}

function init(args)
  for line in io.lines(args[1]) do
    requests[#requests + 1] = wrk.format("GET", line)
  end
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
end

function request()
  return requests[math.random(#requests)]
end

-- The 99th percentile of the run's latency, exact in microseconds (--latency rounds it
-- for display), for the benchmark to print beside the rate.
function done(summary, latency, requests)
  io.write(string.format("p99-us: %d\n", latency:percentile(99)))
end
