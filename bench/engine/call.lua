-- The yardstick of call.ks: 10^6 coroutine resume/yield round trips.
local co = coroutine.wrap(function(n)
  while true do n = coroutine.yield(n) end
end)
local total = 0
for i = 1, 1000000 do total = total + co(1) end
print(total)
