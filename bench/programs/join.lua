local parts = {}
for i = 0, 999999 do parts[#parts + 1] = tostring(i) end
local t = table.concat(parts, ",")
print(#t)
