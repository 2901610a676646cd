-- 10^6 round trips to a coroutine.
local hits = 0
local paddle = coroutine.wrap(function(n)
  while true do
    hits = hits + 1
    n = coroutine.yield(n + 1)
  end
end)
local total = 0
for i = 0, 999999 do total = total + paddle(i % 3) end
print(total)
