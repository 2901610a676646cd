local function make(d)
  if d == 0 then return {} end
  return { make(d - 1), make(d - 1) }
end
local function check(t)
  local l, r = t[1], t[2]
  if not l then return 1 end
  if not r then return 1 end
  return 1 + check(l) + check(r)
end
local max_depth = 14
print(string.format("stretch tree of depth %d\t check: %d", max_depth + 1, check(make(max_depth + 1))))
local long_lived = make(max_depth)
for d = 4, max_depth, 2 do
  local iters = math.floor(2 ^ (max_depth - d + 4))
  local sum = 0
  for i = 1, iters do sum = sum + check(make(d)) end
  print(string.format("%d\t trees of depth %d\t check: %d", iters, d, sum))
end
print(string.format("long lived tree of depth %d\t check: %d", max_depth, check(long_lived)))
