local xs = {}
for i = 0, 999999 do xs[#xs + 1] = i end
local s = 0
for r = 1, 10 do for _, x in ipairs(xs) do s = s + x end end
print(s)
