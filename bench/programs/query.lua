local items, x = {}, 12345
for i = 1, 100000 do x = (x * 1103515245 + 12345) % 2147483648; items[i] = { v = x % 1000000 } end
local s = 0
for r = 0, 9 do
  local sel = {}
  for _, it in ipairs(items) do if it.v % 3 == r % 3 then sel[#sel + 1] = it end end
  table.sort(sel, function(a, b) return a.v > b.v end)
  for k = 1, math.min(10, #sel) do s = s + sel[k].v end
end
print(s)
