-- wrk: GET the path with a 1 MiB range at a random MiB-aligned offset inside the first 1 GiB.
math.randomseed(os.time())
request = function()
  local off = math.random(0, 1023) * 1048576
  return wrk.format("GET", nil, { Range = "bytes=" .. off .. "-" .. (off + 1048575) })
end
