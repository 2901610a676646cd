local m = {}
for i = 0, 999999 do m[i * 7] = i end
local s = 0
for i = 0, 999999 do s = s + m[i * 7] end
print(s)
